// The chat page's head: the history toggle, the live dot, the chat's title (click to rename) over the
// running model, the tags of the chat's tools, and the parameters toggle.
import { useId, useRef } from 'react';
import type { RuntimeStatus } from '../../api/types';
import { FolderIcon, GlobeIcon, LineIcon } from '../../components/icons';
import { isRunning } from '../../frame/figures';
import { useFocusWhenClosed } from '../../shared/focus';
import { workspaceLeaf } from './chatModel';

export interface ChatHeaderProps {
  runtime: RuntimeStatus | null;
  title: string;
  /** The saved chat's id; null for a new unsaved chat, whose title cannot be renamed. */
  activeSession: string | null;
  editingTitle: boolean;
  workspace: string;
  webEnabled: boolean;
  historyOpen: boolean;
  paramsOpen: boolean;
  onToggleHistory: () => void;
  onToggleParams: () => void;
  onStartEditing: () => void;
  onCommitTitle: (text: string) => void;
  onCancelTitle: () => void;
}

export function ChatHeader(p: ChatHeaderProps) {
  const { runtime, title, activeSession, editingTitle, workspace, webEnabled, historyOpen, paramsOpen } = p;
  const running = isRunning(runtime);
  const leaf = workspace === '' ? '' : workspaceLeaf(workspace);
  const renamable = activeSession !== null;
  // An edit ended with Enter or Escape leaves the focus on nothing (its field is gone): it goes back to
  // the title. An edit ended by moving the focus elsewhere leaves it there.
  const titleButton = useRef<HTMLButtonElement>(null);
  useFocusWhenClosed(editingTitle, titleButton);
  const renameId = useId();
  return (
    <div className="chathead">
      <div className="fx ac gap12" style={{ minWidth: 0 }}>
        <button
          className={historyOpen ? 'sidetgl on' : 'sidetgl'}
          title="Chat history"
          aria-pressed={historyOpen}
          onClick={p.onToggleHistory}
        >
          <LineIcon size={15}>
            <line x1="4" y1="6" x2="20" y2="6" />
            <line x1="4" y1="12" x2="20" y2="12" />
            <line x1="4" y1="18" x2="14" y2="18" />
          </LineIcon>
        </button>
        <span className={running ? 'livedot' : 'livedot off'} />
        <div style={{ minWidth: 0 }}>
          {editingTitle ? (
            <input
              className="titleedit"
              aria-label="Chat title"
              defaultValue={title}
              autoFocus
              onKeyDown={(e) => {
                // The key ends here: the title button that takes the focus back is not pressed by it.
                if (e.key === 'Enter') p.onCommitTitle(e.currentTarget.value);
                else if (e.key === 'Escape') p.onCancelTitle();
                else return;
                e.preventDefault();
              }}
              onBlur={(e) => p.onCommitTitle(e.currentTarget.value)}
            />
          ) : (
            // The page's heading. A saved chat's title is a button in it, named by the title and described
            // as its action, drawn as the heading's text.
            <h1 style={{ fontWeight: 600, fontSize: 14 }}>
              {renamable ? (
                <button
                  ref={titleButton}
                  className="chattitle"
                  title="Click to rename"
                  aria-describedby={renameId}
                  onClick={p.onStartEditing}
                >
                  {title}
                </button>
              ) : (
                title
              )}
            </h1>
          )}
          <span id={renameId} hidden>
            Rename
          </span>
          <div className="mono faint" style={{ fontSize: 11, marginTop: 2 }}>
            {running ? `${runtime.modelId ?? ''} · ${runtime.quantLabel ?? ''} · :${runtime.port ?? ''}` : 'no model loaded'}
          </div>
        </div>
      </div>
      <div className="fx ac gap8">
        {running &&
          (runtime.supportsTools ? (
            <span className="tag" title="This model's chat template supports tool calling">
              Tools
            </span>
          ) : (
            <span className="tag" style={{ opacity: 0.5 }} title="This model's template has no tool-call support">
              No tools
            </span>
          ))}
        {leaf !== '' && (
          <span className="tag" title={`Filesystem access scoped to ${workspace}`}>
            <FolderIcon size={12} />
            {leaf}
          </span>
        )}
        {webEnabled && (
          <span className="tag" title="Web tools enabled for this chat">
            <GlobeIcon size={12} /> Web
          </span>
        )}
        <span className="tag">Local history</span>
        <button
          className={paramsOpen ? 'sidetgl on' : 'sidetgl'}
          title="Parameters panel"
          aria-pressed={paramsOpen}
          onClick={p.onToggleParams}
        >
          <LineIcon size={15}>
            <line x1="4" y1="8" x2="20" y2="8" />
            <line x1="4" y1="16" x2="20" y2="16" />
            <circle cx="9" cy="8" r="2.2" />
            <circle cx="15" cy="16" r="2.2" />
          </LineIcon>
        </button>
      </div>
    </div>
  );
}
