// The twelve interface languages and the rule that picks one from a list of
// system language tags; the backend's native texts follow the same rule.

export const LANGUAGES = ['en', 'zh-Hans', 'zh-Hant', 'ja', 'ko', 'de', 'fr', 'es', 'pt', 'it', 'ru', 'ar'] as const;
export type Language = (typeof LANGUAGES)[number];

export const LANGUAGE_NAMES: Record<Language, string> = {
  en: 'English',
  'zh-Hans': '简体中文',
  'zh-Hant': '繁體中文',
  ja: '日本語',
  ko: '한국어',
  de: 'Deutsch',
  fr: 'Français',
  es: 'Español',
  pt: 'Português',
  it: 'Italiano',
  ru: 'Русский',
  ar: 'العربية',
};

const PLAIN: ReadonlySet<string> = new Set(['en', 'ja', 'ko', 'de', 'fr', 'es', 'pt', 'it', 'ru', 'ar']);

export function browserLanguages(): string[] {
  if (typeof navigator === 'undefined' || navigator === null) return ['en'];
  if (Array.isArray(navigator.languages) && navigator.languages.length > 0) return [...navigator.languages];
  return [navigator.language];
}

function fromTag(tag: string): Language | null {
  if (typeof tag !== 'string') return null;
  const subtags = tag.trim().replaceAll('_', '-').toLowerCase().split('-');
  const first = subtags[0];
  if (first === 'zh') {
    if (subtags.some((s) => s === 'hans' || s === 'chs')) return 'zh-Hans';
    if (subtags.some((s) => ['hant', 'cht', 'tw', 'hk', 'mo'].includes(s))) return 'zh-Hant';
    return 'zh-Hans';
  }
  return PLAIN.has(first) ? (first as Language) : null;
}

export function chooseLanguage(tags: readonly string[]): Language {
  for (const tag of tags) {
    const language = fromTag(tag);
    if (language) return language;
  }
  return 'en';
}

export function direction(language: string): 'rtl' | 'ltr' {
  return language === 'ar' ? 'rtl' : 'ltr';
}
