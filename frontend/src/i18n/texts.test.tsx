import { afterAll, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { useTranslation } from 'react-i18next';
import { bundledSources, buildTable, initTexts, pickLanguage, type TextSources } from './texts';
import { t } from '../texts';

afterAll(() => {
  cleanup();
  initTexts('en');
});

describe('pickLanguage', () => {
  it.each([
    ['de-CH', 'de'],
    ['en_US', 'en'],
    ['fr', 'en'],
    ['DE_at', 'de'],
    ['', 'en'],
    [undefined, 'en'],
    [null, 'en'],
  ])('%j gives %s', (tag, language) => {
    expect(pickLanguage(tag)).toBe(language);
  });
});

describe('buildTable', () => {
  it('lays part sections over the core in the alphabetical order of the part names', () => {
    const sources: TextSources = {
      core: { app: { a: 'core' }, nav: { b: 'core nav' } },
      parts: {
        zeta: { shell: { c: 'from zeta' } },
        alpha: { shell: { c: 'from alpha' }, nav: { b: 'part nav' } },
      },
    };
    expect(buildTable(sources)).toEqual({
      app: { a: 'core' },
      nav: { b: 'part nav' },
      shell: { c: 'from zeta' },
    });
  });

  it('finds the core bundle and all seventeen part files of both languages', () => {
    const sources = bundledSources();
    for (const lang of ['en', 'de'] as const) {
      expect(Object.keys(sources[lang].parts).sort()).toEqual([
        'account', 'activitylog', 'ask', 'brain', 'category', 'folders', 'intake', 'knowledge', 'models2',
        'search', 'security', 'shell', 'speakers', 'sync', 'templates', 'transcript', 'types',
      ]);
      expect(sources[lang].core).toHaveProperty('app.start_failed');
    }
  });
});

describe('t', () => {
  const fixture = {
    en: { core: { app: { both: 'Both EN', only_en: 'Only English', group: { inner: 'Inner' } } }, parts: {} },
    de: { core: { app: { both: 'Beide DE', group: { inner: 'Innen' } } }, parts: {} },
  };

  it.each([
    ['app.both', 'Beide DE'],
    ['app.only_en', 'Only English'],
    ['app.missing', 'app.missing'],
    ['app.group', 'app.group'],
    ['app', 'app'],
    ['app.group.inner', 'Innen'],
  ])('in German %s gives %j', (key, text) => {
    initTexts('de', fixture);
    expect(t(key)).toBe(text);
  });

  it.each([
    ['en', 0, '0 recordings interrupted'],
    ['en', 1, '1 recording interrupted'],
    ['en', 2, '2 recordings interrupted'],
    ['de', 0, '0 Aufnahmen unterbrochen'],
    ['de', 1, '1 Aufnahme unterbrochen'],
    ['de', 2, '2 Aufnahmen unterbrochen'],
  ] as const)('status.interrupted in %s with count %d', (lang, count, text) => {
    initTexts(lang);
    expect(t('status.interrupted', { count })).toBe(text);
  });

  it.each([
    ['en', 'Apply to this paragraph'],
    ['de', 'Für diesen Absatz übernehmen'],
  ] as const)('speakers.apply_one in %s is its own text with any count', (lang, text) => {
    initTexts(lang);
    for (const count of [0, 1, 3]) expect(t('speakers.apply_one', { count })).toBe(text);
  });

  it('starts in the given language and marks the document with it', () => {
    initTexts('de');
    expect(document.documentElement.lang).toBe('de');
    expect(t('nav.overview')).toBe('Übersicht');
    initTexts('en');
    expect(document.documentElement.lang).toBe('en');
    expect(t('nav.overview')).toBe('Overview');
  });

  it('fills values as they are: markup stays text and braces in a value are not filled again', () => {
    initTexts('en');
    function Line({ name }: { name: string }) {
      const { t: tr } = useTranslation();
      return <p>{tr('activity.downloading', { name, count: 3 })}</p>;
    }
    const { container } = render(
      <>
        <Line name="<b>x</b>" />
        <Line name={'{{count}} &amp;'} />
      </>,
    );
    const lines = [...container.querySelectorAll('p')].map((p) => p.textContent);
    expect(lines).toEqual(['Downloading <b>x</b>', 'Downloading {{count}} &amp;']);
    expect(container.querySelector('b')).toBeNull();
  });
});
