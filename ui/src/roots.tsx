import type { Bridge } from './bridge';
import { chooseLanguage } from './i18n/languages';
import { LanguageProvider } from './i18n/provider';
import { usePageState } from './pageState';
import { MainView } from './views/MainView';
import { NoticeView } from './views/NoticeView';

export function MainRoot({ bridge }: { bridge?: Bridge }) {
  const { languages, ...state } = usePageState(bridge);
  return (
    <LanguageProvider language={chooseLanguage(languages)}>
      <MainView {...state} />
    </LanguageProvider>
  );
}

export function NoticeRoot({ bridge }: { bridge?: Bridge }) {
  const state = usePageState(bridge);
  return (
    <LanguageProvider language={chooseLanguage(state.languages)}>
      <NoticeView snapshot={state.snapshot} />
    </LanguageProvider>
  );
}
