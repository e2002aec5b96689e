import { createContext, type ReactNode, useContext, useEffect, useMemo } from 'react';
import { direction, type Language } from './languages';
import { translate, translateMessage, type Values } from './translate';

export interface Translation {
  language: string;
  t: (key: string, values?: Values) => string;
  message: (text: string) => string;
}

function access(language: string): Translation {
  return {
    language,
    t: (key, values) => translate(language, key, values),
    message: (text) => translateMessage(language, text),
  };
}

const TranslationContext = createContext<Translation>(access('en'));

export function LanguageProvider({ language, children }: { language: Language; children: ReactNode }) {
  const value = useMemo(() => access(language), [language]);
  const dir = direction(language);
  useEffect(() => {
    const root = document.documentElement;
    root.lang = language;
    root.dir = dir;
  }, [language, dir]);
  return (
    <TranslationContext.Provider value={value}>
      <div lang={language} dir={dir}>
        {children}
      </div>
    </TranslationContext.Provider>
  );
}

export function useTranslation(): Translation {
  return useContext(TranslationContext);
}
