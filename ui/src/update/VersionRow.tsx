// The running version, and the way to the offered one or a check by hand.
import { useEffect, useState } from 'react';
import { app_version } from '../bridge/native';
import { Button } from '../components/common';
import { check_for_update, open_update_dialog, use_update_state } from './index';

export function VersionRow() {
  const state = use_update_state();
  const [version, set_version] = useState('');
  const [checking, set_checking] = useState(false);
  const [message, set_message] = useState<string | null>(null);
  useEffect(() => {
    app_version().then(set_version, () => undefined);
  }, []);

  const check = async () => {
    set_checking(true);
    set_message(null);
    const answer = await check_for_update();
    set_checking(false);
    if (answer === 'latest') set_message('최신 버전입니다.');
    else if (answer === 'unreachable') set_message('확인하지 못했습니다. 인터넷 연결을 확인해 주세요.');
    else if (answer === 'not_updating') set_message('이 kelto는 스스로 업데이트하지 않습니다. 새 버전은 받은 곳에서 직접 받아 주세요.');
  };

  return (
    <div className="flex items-center gap-3" data-view="version-row">
      <span className="tabular-nums" data-version="">
        {version ? `v${version}` : ''}
      </span>
      {state.status !== 'idle' ? (
        <Button primary onClick={open_update_dialog}>{`v${state.version ?? ''} 보기`}</Button>
      ) : (
        <Button onClick={() => void check()} disabled={checking}>
          {checking ? '확인 중…' : '업데이트 확인'}
        </Button>
      )}
      {message && (
        <span className="text-[12px] text-muted" data-message="">
          {message}
        </span>
      )}
    </div>
  );
}
