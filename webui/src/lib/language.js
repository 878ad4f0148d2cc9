// Which message table a culture name (such as "en-US") selects, and the
// addresses of the information menu for it.

export const TABLES = [
  'en',
  'ar',
  'cs',
  'da',
  'de',
  'el',
  'es',
  'fa',
  'fi',
  'fr',
  'he',
  'hi',
  'hu',
  'id',
  'it',
  'ja',
  'ko',
  'ms',
  'nl',
  'pl',
  'pt_BR',
  'pt_PT',
  'ru',
  'th',
  'tr',
  'uk',
  'zh_CN',
];

export const FALLBACK_TABLE = 'en';

// The text before the first "-": "ru" for "ru-RU".
export function languagePart(culture) {
  return String(culture ?? '').split('-')[0];
}

// The regional table when there is one ("pt-BR" -> "pt_BR"), else the
// language's ("de-DE" -> "de"), else English ("zh-TW" -> "en").
export function tableFor(culture) {
  const regional = String(culture ?? '').replaceAll('-', '_');
  if (TABLES.includes(regional)) return regional;
  const language = languagePart(culture);
  if (TABLES.includes(language)) return language;
  return FALLBACK_TABLE;
}

// The four links of the information menu, in menu order. Russian speakers
// get the Russian-language pages where the service has them.
export function infoLinks(culture, links) {
  const ru = languagePart(culture) === 'ru';
  return [
    { key: 'help', icon: 'ui-info-help', href: ru ? links.help_article_ru : links.help_article },
    { key: 'gpu', icon: 'ui-info-gpu', href: ru ? links.gpu_guide_ru : links.gpu_guide },
    {
      key: 'community',
      icon: 'ui-info-community',
      href: ru ? links.community_ru : links.community,
    },
    { key: 'video', icon: 'ui-info-video', href: links.video_channel },
  ];
}
