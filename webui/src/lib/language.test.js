import { describe, expect, it } from 'vitest';
import { i18n } from '../i18n.js';
import links from '../../links.json';
import { TABLES, infoLinks, tableFor } from './language.js';

describe('tableFor', () => {
  it.each([
    ['de-DE', 'de'],
    ['pt-BR', 'pt_BR'],
    ['pt-PT', 'pt_PT'],
    ['zh-CN', 'zh_CN'],
    ['zh-TW', 'en'],
    ['ru-RU', 'ru'],
    ['en-US', 'en'],
    ['fr', 'fr'],
    ['pt', 'en'],
    ['sr-Latn-RS', 'en'],
    ['', 'en'],
    [undefined, 'en'],
    ['constructor', 'en'],
  ])('%s selects %s', (culture, table) => {
    expect(tableFor(culture)).toBe(table);
  });
});

describe('messages', () => {
  const t = (culture, key) => i18n.getFixedT(tableFor(culture))(key);

  it('come from the chosen table', () => {
    expect(t('de-DE', 'per_month')).toBe('pro Monat');
    expect(t('pt-BR', 'password')).toBe('Senha');
    expect(t('pt-PT', 'password')).toBe('Palavra-passe');
    expect(t('ru-RU', 'logout')).toBe('Выйти');
    expect(t('zh-TW', 'login_failed')).toBe('Login failed. Check your username and password');
  });

  it('missing from a table come from English', () => {
    expect(t('de-DE', 'currency_EUR')).toBe('€{{amount}}');
  });

  it('form the same set in every table, with the currency formats in English only', () => {
    const english = Object.keys(i18n.getResourceBundle('en', 'translation'));
    const shared = english.filter((key) => !key.startsWith('currency_')).sort();
    expect(english.filter((key) => key.startsWith('currency_'))).toHaveLength(10);
    for (const table of TABLES) {
      const bundle = i18n.getResourceBundle(table, 'translation');
      expect(bundle, table).toBeDefined();
      expect(Object.keys(bundle).sort(), table).toEqual(table === 'en' ? english.sort() : shared);
      for (const [key, text] of Object.entries(bundle)) {
        expect(typeof text === 'string' && text.trim() !== '', `${table}.${key}`).toBe(true);
      }
    }
  });
});

describe('infoLinks', () => {
  it('gives Russian speakers the Russian pages of the first three links', () => {
    expect(infoLinks('ru-RU', links).map((l) => l.href)).toEqual([
      links.help_article_ru,
      links.gpu_guide_ru,
      links.community_ru,
      links.video_channel,
    ]);
  });

  it.each(['en-US', 'uk-UA', 'de-DE', ''])('gives %s the default pages', (culture) => {
    expect(infoLinks(culture, links).map((l) => l.href)).toEqual([
      links.help_article,
      links.gpu_guide,
      links.community,
      links.video_channel,
    ]);
  });
});
