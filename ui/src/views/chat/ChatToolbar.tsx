// The chat page's tool bar, shown when the running model can call tools: attach files, the web switch,
// the workspace folder field, the auto-approve switch, and the files staged for the next message.
import { useRef, type ChangeEvent } from 'react';
import { BoltIcon, FileIcon, FolderIcon, GlobeIcon, PaperclipIcon } from '../../components/icons';
import { useFocusWhenClosed } from '../../shared/focus';

export interface ChatToolbarProps {
  busy: boolean;
  workspace: string;
  webEnabled: boolean;
  autoApprove: boolean;
  /** The folder field is shown (opened, or a folder is set). */
  folderField: boolean;
  staged: { name: string }[];
  onPickFiles: (e: ChangeEvent<HTMLInputElement>) => void;
  onToggleWeb: () => void;
  onToggleAutoApprove: () => void;
  onWorkspace: (path: string) => void;
  onFolderOpen: (open: boolean) => void;
  onUnstage: (index: number) => void;
}

export function ChatToolbar(p: ChatToolbarProps) {
  const { busy, workspace, webEnabled, autoApprove, folderField, staged } = p;
  const picker = useRef<HTMLInputElement>(null);
  // The folder field closed (Enter on an empty one) or detached with its "✕": the focus that went with
  // them goes to "Attach folder", which stands in their place.
  const attachFolder = useRef<HTMLButtonElement>(null);
  useFocusWhenClosed(folderField, attachFolder);
  return (
    <>
      <div className="toolbar">
        <input type="file" multiple hidden ref={picker} onChange={p.onPickFiles} />
        <button
          className="toolchip"
          disabled={busy}
          title={
            workspace !== ''
              ? 'Attach files (copied into the attached folder)'
              : 'Attach files (kept in this chat’s workspace)'
          }
          onClick={() => picker.current?.click()}
        >
          <PaperclipIcon size={12} /> Attach files
        </button>
        <button
          className={webEnabled ? 'toolchip on' : 'toolchip'}
          disabled={busy}
          title="Allow web search / fetch for this chat (logged; off by default)"
          onClick={p.onToggleWeb}
        >
          <GlobeIcon size={12} /> Web {webEnabled ? 'on' : 'off'}
        </button>
        {folderField ? (
          <>
            <input
              className="wsinput mono"
              aria-label="Workspace folder"
              placeholder="/path/to/folder"
              disabled={busy}
              value={workspace}
              autoFocus={workspace === ''}
              onChange={(e) => p.onWorkspace(e.target.value)}
              onBlur={() => p.onFolderOpen(false)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') p.onFolderOpen(false);
              }}
            />
            {workspace !== '' && (
              <button
                className="toolchip"
                disabled={busy}
                title="Detach folder — files go back to this chat’s workspace"
                aria-label="Detach folder — files go back to this chat’s workspace"
                onClick={() => p.onWorkspace('')}
              >
                ✕
              </button>
            )}
          </>
        ) : (
          <button
            ref={attachFolder}
            className="toolchip"
            disabled={busy}
            title="Scope file + code tools to a real folder (else a per-chat workspace is used)"
            onClick={() => p.onFolderOpen(true)}
          >
            <FolderIcon size={12} /> Attach folder
          </button>
        )}
        <button
          className={autoApprove ? 'toolchip on' : 'toolchip'}
          disabled={busy}
          title="Auto-approve write_file / code for this chat (off = confirm each). Auto-workspace writes never prompt regardless."
          onClick={p.onToggleAutoApprove}
        >
          <BoltIcon size={12} /> Auto-approve {autoApprove ? 'on' : 'off'}
        </button>
      </div>
      {staged.length > 0 && (
        <div className="stagedrow">
          {staged.map((f, i) => (
            <span key={i} className="stagedchip mono">
              <FileIcon size={12} />
              {f.name}
              <button
                title="Remove from this message"
                aria-label="Remove from this message"
                onClick={() => p.onUnstage(i)}
              >
                ✕
              </button>
            </span>
          ))}
        </div>
      )}
    </>
  );
}
