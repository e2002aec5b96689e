import { useCallback, useRef, useState } from 'react';
import type { Update } from '../snapshot';

const UPDATE_FALLBACK = "Couldn't check for updates. Try again when you're online.";

// The update check and the notice it leaves: one check at a time, judged by a
// ref so a double click in one frame counts once.
export function useUpdateCheck(checkUpdates: () => Promise<Update>, onStart: () => void) {
  const [checking, setChecking] = useState(false);
  const [notice, setNotice] = useState<Update | null>(null);
  const checkingNow = useRef(false);

  const run = useCallback(async () => {
    if (checkingNow.current) return;
    checkingNow.current = true;
    setChecking(true);
    onStart();
    setNotice({ message: 'Checking for updates…', available: false });
    try {
      setNotice(await checkUpdates());
    } catch (failure) {
      setNotice({ message: typeof failure === 'string' ? failure : UPDATE_FALLBACK, available: false });
    } finally {
      checkingNow.current = false;
      setChecking(false);
    }
  }, [checkUpdates, onStart]);

  const dismiss = useCallback(() => setNotice(null), []);
  return { checking, notice, run, dismiss };
}
