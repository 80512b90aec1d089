import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { initTexts } from '../i18n';
import { addDamagedStores, DamageNotice } from './DamageNotice';

beforeAll(() => {
  initTexts('en');
});
afterEach(cleanup);

const notice = () => document.querySelector('.damage-notice');

describe('the damage notice', () => {
  it('a refused file is named apart from the stores started again, with what the user can do', () => {
    const stores = addDamagedStores([], [
      { store: 'profile', file: 'profil/profil.bin.defekt-17', refused: false },
      { store: 'knowledge', file: 'wissen/zustand.bin', refused: true },
    ]);
    render(<DamageNotice stores={stores} onClose={() => undefined} />);
    const reset = notice()?.querySelector('.damage-notice-reset')?.textContent ?? '';
    const refused = notice()?.querySelector('.damage-notice-refused')?.textContent ?? '';
    expect(reset).toContain('started them again from empty');
    expect(reset).toContain('Profile profil/profil.bin.defekt-17');
    expect(reset).not.toContain('zustand.bin');
    expect(refused).toContain('exists nowhere else');
    expect(refused).toContain('Knowledge base wissen/zustand.bin');
  });

  it('only refused files: no word of copies kept or stores started from empty', () => {
    render(<DamageNotice stores={addDamagedStores([], [{ store: 'chats', file: 'wissen/chats.bin', refused: true }])} onClose={() => undefined} />);
    expect(notice()?.querySelector('.damage-notice-reset')).toBeNull();
    expect(notice()?.querySelector('.damage-notice-refused')?.textContent).toContain('Conversations wissen/chats.bin');
  });
});
