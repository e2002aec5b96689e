import { type RefObject, useEffect, useRef } from 'react';

// Shows a dialog modally for as long as its component is mounted, and gives
// the focus back to where it was when the dialog went away.
export function useModal(dialog: RefObject<HTMLDialogElement | null>, initialFocus: RefObject<HTMLElement | null>) {
  const mounted = useRef(false);
  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    mounted.current = true;
    const previous = document.activeElement;
    if (!element.open) element.showModal();
    initialFocus.current?.focus();
    return () => {
      mounted.current = false;
      if (element.open) element.close();
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, [dialog, initialFocus]);
  return mounted;
}

// Escape asks the owner to close; the browser may also close a dialog on its
// own (a repeated Escape), which the owner hears as the same request. The
// close event comes from a queued task: one that finds the dialog open again
// belongs to a clean-up whose effect has run once more (the strict checking
// mode mounts twice), and is no request of anyone.
export function dialogHandlers(mounted: RefObject<boolean>, close: () => void) {
  return {
    onCancel: (e: { preventDefault(): void }) => {
      e.preventDefault();
      close();
    },
    onClose: (e: { currentTarget: HTMLDialogElement }) => {
      if (mounted.current && !e.currentTarget.open) close();
    },
  };
}
