// The chat page: sessions, conversation, composer and settings. (Placeholder until the page is built.)
import type { HardwareSnapshot, RuntimeStatus } from '../../api/types';

export interface ChatViewProps {
  machine: HardwareSnapshot | null;
  runtime: RuntimeStatus | null;
}

export function ChatView(_props: ChatViewProps) {
  return (
    <div className="chat">
      <div className="chatmain">
        <div className="chathead">
          <div style={{ fontWeight: 600, fontSize: 14 }}>New chat</div>
        </div>
      </div>
    </div>
  );
}
