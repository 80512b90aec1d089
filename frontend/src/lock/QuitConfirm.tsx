import { appCommands, runWithToast } from '../bridge';
import { Button, Modal } from '../kit';
import { useTranslation } from '../i18n';

export interface QuitConfirmProps {
  open: boolean;
  onClose: () => void;
}

// Asked by the core ("quit-confirm") when a recording runs at quit.
export function QuitConfirm({ open, onClose }: QuitConfirmProps) {
  const { t } = useTranslation();
  const quit = (saveRecording: boolean) => runWithToast(() => appCommands.quit_now(saveRecording));
  return (
    <Modal
      open={open}
      onClose={onClose}
      title={t('quit.title')}
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button variant="danger" onClick={() => quit(false)}>
            {t('quit.discard')}
          </Button>
          <Button variant="primary" onClick={() => quit(true)}>
            {t('quit.save')}
          </Button>
        </>
      }
    >
      <p>{t('quit.body')}</p>
    </Modal>
  );
}
