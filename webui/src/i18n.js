import i18next from 'i18next';
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { FALLBACK_TABLE } from './lib/language.js';

// Every message table is part of the bundle; the file name is the table's
// key ("pt_BR.json" holds "pt_BR").
const tables = import.meta.glob('./locales/*.json', { eager: true, import: 'default' });

export const resources = Object.fromEntries(
  Object.entries(tables).map(([path, table]) => [
    path.slice('./locales/'.length, -'.json'.length),
    { translation: table },
  ]),
);

// Table keys are taken as they are: the choice of table is made before
// (tableFor), and a message a table lacks comes from English.
export const i18n = i18next.createInstance();
i18n.init({
  resources,
  lng: FALLBACK_TABLE,
  fallbackLng: FALLBACK_TABLE,
  load: 'currentOnly',
  initAsync: false,
  interpolation: { escapeValue: false },
  returnEmptyString: false,
  showSupportNotice: false,
});

// The table key of the display language, given by the root view.
export const LanguageContext = createContext(FALLBACK_TABLE);

// The translation function of the current display language.
export function useT() {
  const table = useContext(LanguageContext);
  return i18n.getFixedT(table);
}
