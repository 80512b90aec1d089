// The 24 recovery words, shown once, offered as a PDF and checked by three of
// them. The words and what is typed live only in this dialog's state.
import { useState } from 'react';
import { errorText, runWithToast, syncCommands } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Icon, Modal, showToast } from '../kit';
import { askSavePath, downloadsFolder } from '../privacy/saveFile';
import { drawWordNumbers, type RandomFill } from './wordNumbers';

export interface RecoveryWordsDialogProps {
  words: string[];
  /** `confirmed`: the check passed. */
  onClose: (confirmed: boolean) => void;
  /** The random source of the word numbers (tests give a seeded one). */
  random?: RandomFill;
}

// No browser help for secrets: no suggestions, corrections or capitals.
export const SECRET_INPUT = {
  autoComplete: 'off',
  spellCheck: false,
  autoCapitalize: 'off',
  autoCorrect: 'off',
} as const;

export function RecoveryWordsDialog({ words, onClose, random }: RecoveryWordsDialogProps) {
  const { t } = useTranslation();
  const [numbers] = useState(() => drawWordNumbers(random));
  const [step, setStep] = useState<'show' | 'check'>('show');
  const [typed, setTyped] = useState<Record<number, string>>({});
  const [wrong, setWrong] = useState(false);

  const savePdf = async () => {
    let dir: string | null = null;
    try {
      dir = await downloadsFolder();
    } catch {
      dir = null;
    }
    let path: string | null;
    try {
      path = await askSavePath(dir, t('sync.recovery.pdf_name'), { name: 'PDF', extensions: ['pdf'] });
    } catch (error) {
      showToast('bad', errorText(error));
      return;
    }
    if (path === null) return;
    await runWithToast(() => syncCommands.sync_recovery_pdf(path), 'sync.recovery.pdf_done');
  };

  const check = async () => {
    const answers = numbers.map((index) => ({ index, word: typed[index] ?? '' }));
    let answer: unknown;
    try {
      answer = await syncCommands.sync_recovery_check(answers);
    } catch (error) {
      showToast('bad', errorText(error));
      return;
    }
    if (answer === true) {
      showToast('ok', t('sync.recovery.check_done'));
      onClose(true);
    } else {
      setWrong(true);
    }
  };

  const footer =
    step === 'show' ? (
      <>
        <Button icon="download" onClick={savePdf}>
          {t('sync.recovery.pdf')}
        </Button>
        <Button variant="primary" onClick={() => setStep('check')}>
          {t('sync.recovery.noted')}
        </Button>
      </>
    ) : (
      <>
        <Button onClick={() => setStep('show')}>{t('sync.recovery.back')}</Button>
        <Button variant="primary" icon="check" onClick={check}>
          {t('sync.recovery.check_submit')}
        </Button>
      </>
    );

  return (
    <Modal
      open
      onClose={() => onClose(false)}
      title={t(step === 'show' ? 'sync.recovery.title' : 'sync.recovery.check_title')}
      footer={footer}
      className="sync-recovery-dialog"
    >
      {step === 'show' ? (
        <div className="sync-recovery-show">
          <p>{t('sync.recovery.intro')}</p>
          <ol className="sync-recovery-words">
            {words.map((word, i) => (
              <li key={i} className="sync-recovery-word">
                <span className="sync-recovery-number tabular">{i + 1}</span>
                <span className="sync-recovery-text">{word}</span>
              </li>
            ))}
          </ol>
          <p className="sync-recovery-warning">
            <Icon name="alert" size={15} />
            <span>{t('sync.recovery.warning')}</span>
          </p>
        </div>
      ) : (
        <div className="sync-recovery-check">
          <p>{t('sync.recovery.check_body')}</p>
          {numbers.map((index) => (
            <label key={index} className="kit-field">
              <span className="kit-field-label">{t('sync.recovery.check_word', { index })}</span>
              <input
                className="kit-input"
                data-word={index}
                value={typed[index] ?? ''}
                {...SECRET_INPUT}
                onChange={(e) => {
                  const value = e.target.value;
                  setTyped((was) => ({ ...was, [index]: value }));
                }}
              />
            </label>
          ))}
          {wrong && <p className="sync-error">{t('sync.recovery.check_wrong')}</p>}
        </div>
      )}
    </Modal>
  );
}
