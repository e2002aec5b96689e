import { act, type ReactNode, StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { vi } from 'vitest';
import { LanguageProvider } from '../../src/i18n/provider';
import type { Language } from '../../src/i18n/languages';
import { MainView, type MainViewProps } from '../../src/views/MainView';
import { snapshot } from './snapshots';

export interface Mounted {
  host: HTMLElement;
  props: MainViewProps;
  rerender(change: Partial<MainViewProps>): void;
  unmount(): void;
  button(name: string): HTMLButtonElement;
  buttons(name: string): HTMLButtonElement[];
  click(el: Element): void;
  text(): string;
}

export function mainProps(change: Partial<MainViewProps> = {}): MainViewProps {
  return {
    snapshot: snapshot(),
    native: true,
    pending: false,
    error: null,
    act: vi.fn(() => Promise.resolve()),
    uninstall: vi.fn(() => Promise.resolve()),
    website: vi.fn(() => Promise.resolve()),
    feedback: vi.fn(() => Promise.resolve()),
    checkUpdates: vi.fn(() => Promise.resolve({ message: 'Tandemquill is up to date.', available: false })),
    ...change,
  };
}

// strict: under the strict checking mode the page itself renders in, which
// runs every effect, and its clean-up, twice on mount.
export function mount(change: Partial<MainViewProps> = {}, language: Language = 'en', strict = false): Mounted {
  const host = document.createElement('div');
  document.body.append(host);
  const root: Root = createRoot(host);
  let props = mainProps(change);
  const wrap = (page: ReactNode) => (strict ? <StrictMode>{page}</StrictMode> : page);
  const draw = () =>
    act(() =>
      root.render(
        wrap(
          <LanguageProvider language={language}>
            <MainView {...props} />
          </LanguageProvider>,
        ),
      ),
    );
  draw();
  const all = (name: string) =>
    [...host.ownerDocument.querySelectorAll('button')].filter(
      (b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name,
    ) as HTMLButtonElement[];
  return {
    host,
    get props() {
      return props;
    },
    rerender(next) {
      props = { ...props, ...next };
      draw();
    },
    unmount() {
      act(() => root.unmount());
      host.remove();
    },
    buttons: all,
    button(name) {
      const found = all(name);
      if (found.length !== 1) throw new Error(`${found.length} buttons named ${name}`);
      return found[0];
    },
    click(el) {
      act(() => (el as HTMLElement).click());
    },
    text: () => host.textContent ?? '',
  };
}
