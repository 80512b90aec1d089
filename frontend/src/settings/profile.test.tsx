import { describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ConfirmHost, ToastHost } from '../kit';
import { AvatarCropDialog, ChipField, ProfileCard } from './ProfileCard';
import { addChip, cropFrame, cropRequest, isLearned } from './profileRules';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const called = (name: string) => host.calls.filter((c) => c.name === name);

const base = { firstName: 'Anna', lastName: 'Berger', jobTitle: '', company: '', terms: ['Dovar'], learned: [], avatar: null };

function scriptCore(extra: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  let profile: Record<string, unknown> = { ...base };
  host.answer = (name, args) => {
    if (extra[name]) {
      try {
        return Promise.resolve(extra[name](args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (name === 'profile_get') return Promise.resolve({ ...profile });
    if (name === 'profile_save') {
      profile = { ...(args?.profile as object) };
      return Promise.resolve({ ...profile });
    }
    if (name === 'vocab_list')
      return Promise.resolve({ learnFromEdits: true, replacements: [{ heard: 'dover', corrected: 'Dovar', count: 2 }, { heard: 'ziro', corrected: 'Ziror', count: 1 }], learned: ['DOVAR'] });
    if (name === 'account_status') return Promise.resolve({ signedIn: true, user: { email: 'anna@example.org' } });
    return Promise.resolve(null);
  };
}

async function mountCard(onSettingsChanged = () => undefined) {
  const view = render(
    <>
      <ToastHost />
      <ConfirmHost />
      <ProfileCard onSettingsChanged={onSettingsChanged} />
    </>,
  );
  await act(async () => {
    await settle();
    await settle();
  });
  return view;
}

const firstName = () => screen.getByPlaceholderText('e.g. Anna') as HTMLInputElement;

describe('profile autosave', () => {
  it('five keystrokes 100 ms apart send one save of the whole copy, 600 ms after the last', async () => {
    vi.useFakeTimers();
    scriptCore();
    const changed = vi.fn();
    window.addEventListener('dovar-profile-changed', changed);
    await mountCard();
    for (const text of ['Anna!', 'Anna!!', 'Anna!!!', 'Anna!!!!', 'Anna!!!!!']) {
      fireEvent.change(firstName(), { target: { value: text } });
      await act(async () => void vi.advanceTimersByTime(100));
    }
    await act(async () => void vi.advanceTimersByTime(499));
    expect(called('profile_save')).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(1);
      await settle();
    });
    expect(called('profile_save').map((c) => c.args?.profile)).toEqual([{ ...base, firstName: 'Anna!!!!!' }]);
    expect(changed).toHaveBeenCalledTimes(1);
    window.removeEventListener('dovar-profile-changed', changed);
  });

  it('a "profile-changed" during the wait keeps the typed text, and the save sends it', async () => {
    vi.useFakeTimers();
    scriptCore();
    await mountCard();
    fireEvent.change(firstName(), { target: { value: 'Annabel' } });
    await act(async () => {
      host.emit('profile-changed', null);
      await settle();
    });
    expect(called('profile_get')).toHaveLength(2);
    expect(firstName().value).toBe('Annabel');
    await act(async () => {
      vi.advanceTimersByTime(600);
      await settle();
    });
    expect((called('profile_save')[0].args?.profile as { firstName: string }).firstName).toBe('Annabel');
  });

  it('unmounting with an edit pending saves at once', async () => {
    vi.useFakeTimers();
    scriptCore();
    const view = await mountCard();
    fireEvent.change(screen.getByPlaceholderText('e.g. Berger & Partner'), { target: { value: 'Kelpwerk' } });
    view.unmount();
    expect((called('profile_save')[0]?.args?.profile as { company: string }).company).toBe('Kelpwerk');
  });

  it('a failed save shows the error and keeps the working copy', async () => {
    vi.useFakeTimers();
    scriptCore({
      profile_save: () => {
        throw { code: 'E-APP-03', message: 'Stored data could not be read.' };
      },
    });
    await mountCard();
    fireEvent.change(firstName(), { target: { value: 'Anne' } });
    await act(async () => {
      vi.advanceTimersByTime(600);
      await settle();
    });
    expect(screen.getByText(/E-APP-03/)).toBeTruthy();
    expect(firstName().value).toBe('Anne');
  });

  it.each([
    ['e.g. Anna', 60],
    ['e.g. Berger', 60],
    ['e.g. Lawyer', 80],
    ['e.g. Berger & Partner', 80],
    ['Type a term and press Enter', 40],
  ])('%s is limited to %i characters', async (placeholder, max) => {
    scriptCore({ profile_get: () => ({ ...base, terms: [] }) });
    await mountCard();
    expect((screen.getByPlaceholderText(placeholder) as HTMLInputElement).maxLength).toBe(max);
  });
});

describe('chips', () => {
  it.each<[string, string[], string, boolean, string[]]>([
    ['spaces and a trailing comma are dropped', [], '  Müller-Lüdenscheid ,', false, ['Müller-Lüdenscheid']],
    ['blank text adds nothing', ['a'], '   ', false, ['a']],
    ['a term may repeat', ['Dovar'], 'Dovar', false, ['Dovar', 'Dovar']],
    ['a unique list refuses a repeat in other capitals', ['Standup'], 'standup', true, ['Standup']],
    ['a unique list takes a new word', ['Standup'], 'Review', true, ['Standup', 'Review']],
  ])('%s', (_, chips, typed, unique, want) => {
    expect(addChip(chips, typed, unique)).toEqual(want);
  });

  it('the learned mark ignores letter case', () => {
    expect(isLearned('dovar', ['DOVAR'])).toBe(true);
    expect(isLearned('dova', ['DOVAR'])).toBe(false);
  });

  it('Enter and comma add a chip and never reach the input; leaving the field adds the text; composition keeps its Enter', () => {
    const chips: string[][] = [];
    render(<ChipField label="Terms" chips={[]} onChange={(c) => chips.push(c)} placeholder="p" maxLength={40} />);
    const input = screen.getByRole('textbox') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '  Müller-Lüdenscheid ' } });
    const comma = fireEvent.keyDown(input, { key: ',' });
    expect(comma).toBe(false);
    expect(chips).toEqual([['Müller-Lüdenscheid']]);
    expect(input.value).toBe('');

    fireEvent.change(input, { target: { value: 'kana' } });
    fireEvent.keyDown(input, { key: 'Enter', isComposing: true });
    expect(chips).toHaveLength(1);
    fireEvent.blur(input);
    expect(chips[1]).toEqual(['kana']);

    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(chips).toHaveLength(2);
  });

  it('in the card a learned term carries the mark, and a removed chip is saved', async () => {
    vi.useFakeTimers();
    scriptCore({ profile_get: () => ({ ...base, terms: ['dovar', 'Kelp'] }) });
    await mountCard();
    const marked = document.querySelectorAll('.chip-learned');
    expect(marked).toHaveLength(1);
    expect(marked[0].closest('.chip')?.getAttribute('data-chip')).toBe('dovar');
    expect(marked[0].getAttribute('title')).toBe('learned');
    fireEvent.click(document.querySelector('[data-chip="dovar"] .chip-remove') as HTMLButtonElement);
    await act(async () => {
      vi.advanceTimersByTime(600);
      await settle();
    });
    expect((called('profile_save')[0].args?.profile as { terms: string[] }).terms).toEqual(['Kelp']);
  });

  it('names and terms go in as text', async () => {
    scriptCore({ profile_get: () => ({ ...base, terms: ['<img src=x onerror=alert(1)>'] }) });
    await mountCard();
    expect(document.querySelector('.chip img')).toBeNull();
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
  });
});

describe('crop arithmetic', () => {
  it('4000 × 3000 at zoom 1 pans ±40 horizontally only and centres on [0.125, 0, 1]', () => {
    const frame = cropFrame(4000, 3000, 1);
    expect(frame.maxPanX).toBeCloseTo(40);
    expect(frame.maxPanY).toBe(0);
    expect(cropRequest(4000, 3000, 1, 0, 0)).toEqual([0.125, 0, 1]);
  });

  it.each<[string, number, number, number, number, number, [number, number, number]]>([
    ['zoom 2 sends half the shorter side', 4000, 3000, 2, 0, 0, [0.3125, 0.25, 0.5]],
    ['the right pan limit is the left edge', 4000, 3000, 1, 40, 0, [0, 0, 1]],
    ['the left pan limit is the right edge', 4000, 3000, 1, -40, 0, [0.25, 0, 1]],
    ['a pan beyond the limit is clamped', 4000, 3000, 1, -500, 90, [0.25, 0, 1]],
    ['a portrait pans only vertically', 3000, 4000, 1, 30, -40, [0, 0.25, 1]],
    ['a 1 × 1 picture has nothing to pan', 1, 1, 1, 10, 10, [0, 0, 1]],
  ])('%s', (_, w, h, zoom, x, y, want) => {
    const got = cropRequest(w, h, zoom, x, y);
    got.forEach((v, i) => expect(v).toBeCloseTo(want[i], 12));
  });

  it('both pan limits put the crop exactly on the image edge', () => {
    for (const [w, h, zoom] of [
      [4000, 3000, 1],
      [4000, 3000, 2.37],
      [1200, 5000, 3],
    ]) {
      const f = cropFrame(w, h, zoom);
      const side = Math.min(w, h) / zoom;
      const [left1, top1] = cropRequest(w, h, zoom, f.maxPanX, f.maxPanY);
      const [left2, top2] = cropRequest(w, h, zoom, -f.maxPanX, -f.maxPanY);
      expect(left1 * w).toBeCloseTo(0, 9);
      expect(top1 * h).toBeCloseTo(0, 9);
      expect(left2 * w + side).toBeCloseTo(w, 9);
      expect(top2 * h + side).toBeCloseTo(h, 9);
    }
  });

  it('the dialog sends the unrounded crop at zoom 2 and hands back the new picture', async () => {
    host.answer = (name) => Promise.resolve(name === 'profile_avatar_set' ? 'data:image/png;base64,AA' : null);
    const saved = vi.fn();
    const closed = vi.fn();
    render(<AvatarCropDialog source={{ path: '/p/a.png', url: 'data:image/png;base64,AA', width: 4000, height: 3000 }} onClose={closed} onSaved={saved} />);
    fireEvent.change(screen.getByRole('slider'), { target: { value: '2' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
      await settle();
    });
    expect(called('profile_avatar_set')[0].args).toEqual({ path: '/p/a.png', crop: [0.3125, 0.25, 0.5] });
    expect(saved).toHaveBeenCalledWith('data:image/png;base64,AA');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(closed).toHaveBeenCalledTimes(1);
    expect(called('profile_avatar_set')).toHaveLength(1);
  });
});

describe('picture', () => {
  const pick = async (answer: unknown) => {
    host.shell = () => Promise.resolve(answer) as never;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Change picture' }));
      await settle();
      await settle();
    });
  };

  it.each<[string, unknown, unknown, boolean, boolean]>([
    ['a data: preview opens the crop', '/p/me.png', ['data:image/png;base64,AA', 4000, 3000], true, false],
    ['a file: preview is refused', '/p/me.png', ['file:///etc/passwd', 10, 10], false, true],
    ['cancelling the file dialog sends nothing', null, null, false, false],
  ])('%s', async (_, path, preview, opens, toast) => {
    scriptCore({ profile_avatar_preview: () => preview });
    await mountCard();
    await pick(path);
    expect(called('profile_avatar_preview')).toHaveLength(path === null ? 0 : 1);
    expect(document.querySelector('.avatar-crop') !== null).toBe(opens);
    expect(screen.queryByText(/E-APP-03/) !== null).toBe(toast);
  });

  it('removing the picture brings back the initials and tells the frame', async () => {
    scriptCore({ profile_get: () => ({ ...base, avatar: 'data:image/png;base64,AA' }), profile_avatar_remove: () => null });
    const changed = vi.fn();
    window.addEventListener('dovar-profile-changed', changed);
    await mountCard();
    expect(document.querySelector('.profile-picture img')).not.toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Remove picture' }));
      await settle();
    });
    expect(document.querySelector('.profile-picture img')).toBeNull();
    expect(document.querySelector('.avatar-initials')?.textContent).toBe('AB');
    expect(screen.queryByRole('button', { name: 'Remove picture' })).toBeNull();
    expect(changed).toHaveBeenCalledTimes(1);
    window.removeEventListener('dovar-profile-changed', changed);
  });

  it('shows the signed-in e-mail address under the picture', async () => {
    scriptCore();
    await mountCard();
    const line = screen.getByText('anna@example.org');
    expect(line.getAttribute('title')).toBe('Signed in as anna@example.org');
  });
});

describe('learned replacements', () => {
  it('counts the rows, shows the count only above 1, and removes one without a success text', async () => {
    scriptCore({ vocab_remove: () => ({ learnFromEdits: true, replacements: [], learned: [] }) });
    await mountCard();
    fireEvent.click(screen.getByRole('button', { name: 'Learned replacements (2)' }));
    expect(document.querySelector('[data-heard="dover"] .replacement-count')?.textContent).toBe('2×');
    expect(document.querySelector('[data-heard="ziro"] .replacement-count')).toBeNull();
    await act(async () => {
      fireEvent.click(document.querySelector('[data-heard="ziro"] .chip-remove') as HTMLButtonElement);
      await settle();
    });
    expect(called('vocab_remove')[0].args).toEqual({ heard: 'ziro' });
    expect(screen.queryByText('All replacements forgotten')).toBeNull();
    expect(screen.getByText('Nothing learned yet.')).toBeTruthy();
  });

  it('reset asks first; only the confirmation sends heard null', async () => {
    scriptCore({ vocab_remove: () => ({ learnFromEdits: true, replacements: [], learned: [] }) });
    await mountCard();
    fireEvent.click(screen.getByRole('button', { name: 'Learned replacements (2)' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Forget all replacements' }));
      await settle();
    });
    expect(called('vocab_remove')).toHaveLength(0);
    await act(async () => {
      fireEvent.click(document.querySelector('.kit-confirm .kit-button-danger') as HTMLButtonElement);
      await settle();
      await settle();
    });
    expect(called('vocab_remove')[0].args).toEqual({ heard: null });
    expect(screen.getByText('All replacements forgotten')).toBeTruthy();
  });

  it('the learning switch saves and reloads the settings; a failing vocab_list hides it', async () => {
    scriptCore({ vocab_learning_set: (a) => ({ learnFromEdits: a?.enabled, replacements: [], learned: [] }) });
    const reload = vi.fn();
    await mountCard(reload);
    const toggle = screen.getByRole('switch');
    await act(async () => {
      fireEvent.click(toggle);
      await settle();
    });
    expect(called('vocab_learning_set')[0].args).toEqual({ enabled: false });
    expect(reload).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('false');
    cleanup();

    scriptCore({
      vocab_list: () => {
        throw { code: 'E-APP-03', message: 'x' };
      },
    });
    await mountCard();
    expect(screen.queryByRole('switch')).toBeNull();
    expect(screen.getByPlaceholderText('e.g. Anna')).toBeTruthy();
  });
});
