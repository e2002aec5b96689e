import { useTranslation } from '../i18n/provider';
import type { Snapshot } from '../snapshot';

export function NoticeView({ snapshot }: { snapshot: Snapshot }) {
  const { message } = useTranslation();
  return (
    <div className="transfer-toast" role="status">
      <strong dir="ltr">Tandemquill</strong>
      <p>{message(snapshot.file_status ?? '')}</p>
    </div>
  );
}
