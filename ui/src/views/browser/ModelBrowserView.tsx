// The model browser page: the catalog ranked by fit. (Placeholder until the page is built.)
import type { HardwareSnapshot } from '../../api/types';

export interface ModelBrowserViewProps {
  machine: HardwareSnapshot | null;
  /** Switches to the library page. */
  goLibrary: () => void;
}

export function ModelBrowserView(_props: ModelBrowserViewProps) {
  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <h1 className="ptitle">What actually fits</h1>
        </div>
      </div>
    </div>
  );
}
