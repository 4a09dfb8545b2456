// The library page: installed and adoptable models, downloads. (Placeholder until the page is built.)

export interface LibraryViewProps {
  goBrowser: () => void;
  goPrivacy: () => void;
  /** Asks the frame to refresh the library count (after a delete or an adoption). */
  onChange: () => void;
  goChat: () => void;
}

export function LibraryView(_props: LibraryViewProps) {
  return (
    <div className="cinner">
      <div className="pagehead">
        <div>
          <h1 className="ptitle">Your models</h1>
        </div>
      </div>
    </div>
  );
}
