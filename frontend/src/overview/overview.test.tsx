import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { initTexts } from '../i18n';
import { KnowledgeHintBanner } from './KnowledgeHintBanner';
import { StatsCards } from './StatsCards';
import { AUDIO_FILE_EXTENSIONS, booksLine, growthLine, HINT_CLOSED_KEY, readStats, shareWidth } from './stats';
import { KeyboardIllustration, WelcomeHero } from './WelcomeHero';
import { pickedPaths, takeFiles } from './fileIntake';

let host: FakeHost;
beforeAll(() => {
  initTexts('en');
});
beforeEach(() => {
  host = installFakeHost('main');
  window.localStorage.clear();
});
afterEach(() => {
  cleanup();
  removeHost();
  vi.restoreAllMocks();
});

describe('statistics lines', () => {
  it.each([
    [0.09, null],
    [0.1, 'That is 0.1 books.'],
    [1.25, 'That is 1.3 book.'],
    [3, 'That is 3 books.'],
  ])('books %s', (books, want) => {
    expect(booksLine(books)).toBe(want);
  });

  it.each([
    [-12, 400, '-12 % this month'],
    [0, 400, '+0 % this month'],
    [25.5, 400, '+25.5 % this month'],
    [80, 0, null],
    [null, 400, null],
  ])('growth %s with %s words last month', (growth, words, want) => {
    expect(growthLine(growth, words)).toBe(want);
  });

  it.each([
    [0.5, 3],
    [0, 3],
    [42, 42],
    [120, 100],
  ])('a share of %s %% draws a %s %% bar', (share, want) => {
    expect(shareWidth(share)).toBe(want);
  });

  it('the picker filter holds the sixteen extensions', () => {
    expect(AUDIO_FILE_EXTENSIONS).toHaveLength(16);
    expect(AUDIO_FILE_EXTENSIONS.filter((e) => e === e.toUpperCase())).toEqual(['MP3', 'WAV', 'M4A', 'DS2', 'DSS', 'MP4']);
  });
});

describe('StatsCards', () => {
  const base = {
    totalWords: 0,
    books: 0,
    growthPercent: null,
    wordsLastMonth: 0,
    month: { savedEur: 0, savedVsAssistantHours: 0 },
    wpm: null,
    fasterThanPercent: null,
    correctionsTotal: 0,
    byApp: [],
  };

  it('all zeros show only the total card; none while loading shows skeletons', () => {
    const { container, rerender } = render(<StatsCards stats={readStats(base)} />);
    expect(container.querySelectorAll('.stats-card')).toHaveLength(1);
    expect(screen.getByText('Total words')).toBeTruthy();
    rerender(<StatsCards stats={null} />);
    expect(container.querySelectorAll('.kit-skeleton')).toHaveLength(4);
  });

  it('every card with its condition, apps in order with letter icons', async () => {
    const stats = readStats({
      ...base,
      totalWords: 1200,
      month: { savedEur: 12, savedVsAssistantHours: 1.5 },
      wpm: 131.6,
      fasterThanPercent: null,
      correctionsTotal: 4,
      byApp: [
        { bundle: null, name: 'editor', words: 900, share: 75 },
        { bundle: 'org.example.mail', name: 'Mail', words: 300, share: 0.5 },
      ],
    });
    host.answer = (name) => Promise.resolve(name === 'app_icon' ? 'file:///etc/passwd' : null);
    const { container } = render(<StatsCards stats={stats} />);
    await act(settle);
    expect(container.querySelectorAll('.stats-card')).toHaveLength(5);
    expect(screen.getByText('In the usual range')).toBeTruthy();
    expect(screen.getByText('132')).toBeTruthy();
    const letters = Array.from(container.querySelectorAll('.app-icon-letter')).map((e) => e.textContent);
    // An icon answer that is not a picture of the page's own falls back to the letter.
    expect(letters).toEqual(['E', 'M']);
    expect(container.querySelectorAll('img')).toHaveLength(0);
    const bars = Array.from(container.querySelectorAll<HTMLElement>('.stats-app-bar')).map((b) => b.style.width);
    expect(bars).toEqual(['75%', '3%']);
  });
});

describe('welcome and keyboard', () => {
  it.each([
    ['Linux', 'Linux x86_64', 'last', 'ctrl'],
    ['the Mac', 'MacIntel', 'first', 'fn'],
  ])('on %s the %s bottom key is lit and labelled %s', (_, platform, which, label) => {
    const { container } = render(<KeyboardIllustration platform={platform} />);
    const bottom = Array.from(container.querySelectorAll('rect')).slice(-7);
    const lit = bottom.findIndex((r) => r.classList.contains('keyboard-key-lit'));
    expect(lit).toBe(which === 'last' ? 6 : 0);
    expect(container.querySelector('text')?.textContent).toBe(label);
    expect(container.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true');
  });

  it.each([
    ['Fn', 1],
    ['Fn+Space', 0],
    ['Cmd+Shift', 0],
  ])('shortcut %s shows %s drawing(s)', (hotkey, count) => {
    const { container } = render(<WelcomeHero hotkey={hotkey} />);
    expect(container.querySelectorAll('.keyboard-art')).toHaveLength(count);
  });
});

describe('KnowledgeHintBanner', () => {
  it('shows for a loaded, disabled status; closing stores "1" and hides it', () => {
    const { container, rerender } = render(<KnowledgeHintBanner status={null} onOpen={() => undefined} />);
    expect(container.textContent).toBe('');
    rerender(<KnowledgeHintBanner status={{ enabled: true }} onOpen={() => undefined} />);
    expect(container.textContent).toBe('');
    rerender(<KnowledgeHintBanner status={{ enabled: false }} onOpen={() => undefined} />);
    expect(screen.getByText('New: Vuzodo Davad')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Close hint' }));
    expect(window.localStorage.getItem(HINT_CLOSED_KEY)).toBe('1');
    expect(container.textContent).toBe('');
  });

  it('local storage that throws reads as unset, and a failed write still hides it', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const { container } = render(<KnowledgeHintBanner status={{ enabled: false }} onOpen={() => undefined} />);
    expect(screen.getByText('New: Vuzodo Davad')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Close hint' }));
    expect(container.textContent).toBe('');
  });
});

describe('taking files', () => {
  it.each([
    [null, []],
    ['/a.wav', ['/a.wav']],
    [['/a.wav', '', 3, '/b.mp3'], ['/a.wav', '/b.mp3']],
  ])('open-dialog answer %j', (answer, want) => {
    expect(pickedPaths(answer)).toEqual(want);
  });

  it('without a recognition model nothing is submitted and the models view opens', async () => {
    const toModels = vi.fn();
    await takeFiles(['/a.wav'], false, toModels);
    expect(toModels).toHaveBeenCalledOnce();
    expect(host.calls).toEqual([]);
    await takeFiles(['/a.wav', '/b.wav'], true, toModels);
    expect(host.calls.map((c) => [c.name, c.args])).toEqual([['intake_submit', { paths: ['/a.wav', '/b.wav'] }]]);
  });
});

describe('OverviewView', () => {
  const info = { version: '0.3.2', settings: { hotkey: 'Fn', onboardingDone: true } };
  const stats = { totalWords: 40, books: 0, growthPercent: null, wordsLastMonth: 0, month: { savedEur: 0, savedVsAssistantHours: 0 }, wpm: null, fasterThanPercent: null, correctionsTotal: 0, byApp: [] };

  it('a failed vorgaenge_list keeps the statistics and shows neither the recent card nor the notice', async () => {
    const { OverviewView } = await import('../app/views/OverviewView');
    host.answer = (name) => {
      if (name === 'stats_overview') return Promise.resolve(stats);
      if (name === 'vorgaenge_list') return Promise.reject({ code: 'E-APP-03', message: 'no' });
      return Promise.resolve([]);
    };
    const { container } = render(
      <OverviewView info={info} check={{ localReady: true, accessibility: true }} revision={0} onOpen={() => undefined} onNavigate={() => undefined} onRefresh={() => Promise.resolve()} />,
    );
    await act(settle);
    expect(screen.getByText('Total words')).toBeTruthy();
    expect(container.querySelector('.welcome-hero')).toBeNull();
    expect(container.querySelector('.overview-recent')).toBeNull();
    expect(screen.queryByText('Last one not inserted')).toBeNull();
  });

  it('only the newest recording names its missed insertion', async () => {
    const { OverviewView } = await import('../app/views/OverviewView');
    const rows = (newest: boolean) => [
      { id: 'b', title: 'Newer', recordedMs: 2, notInserted: newest },
      { id: 'a', title: 'Older', recordedMs: 1, notInserted: true },
    ];
    let list = rows(false);
    host.answer = (name) => Promise.resolve(name === 'stats_overview' ? stats : name === 'vorgaenge_list' ? list : []);
    const props = { info, check: null, onOpen: () => undefined, onNavigate: () => undefined, onRefresh: () => Promise.resolve() };
    const { rerender } = render(<OverviewView {...props} revision={0} />);
    await act(settle);
    expect(screen.queryByText('Last one not inserted')).toBeNull();
    list = rows(true);
    rerender(<OverviewView {...props} revision={1} />);
    await act(settle);
    expect(screen.getByText('Last one not inserted')).toBeTruthy();
    expect(document.querySelector('.overview-not-inserted')?.textContent).toBe('Newer');
  });
});
