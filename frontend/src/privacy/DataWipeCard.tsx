import { useEffect, useRef, useState } from 'react';
import { appCommands, runWithToast, securityCommands } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Card, Modal, Notice } from '../kit';

/** The disk-encryption warning: only an answer of exactly false shows it. */
export function FileVaultNotice() {
  const { t } = useTranslation();
  const [off, setOff] = useState(false);
  useEffect(() => {
    let alive = true;
    securityCommands.filevault_status().then(
      (answer) => alive && setOff(answer === false),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  if (!off) return null;
  const open = () => {
    void appCommands.log_ui('privacy.filevault');
    // Without a disk tool the user is told so instead of a button that does nothing.
    void runWithToast(() => securityCommands.open_filevault_settings());
  };
  return (
    <Notice
      tone="warn"
      title={t('security.privacy.filevault_title')}
      action={<Button onClick={open}>{t('security.privacy.filevault_open')}</Button>}
    >
      {t('security.privacy.filevault_body')}
    </Notice>
  );
}

export function DataWipeCard() {
  const { t } = useTranslation();
  const [count, setCount] = useState<number | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  const ask = async () => {
    let n = 0;
    try {
      const list = await appCommands.vorgaenge_list();
      n = Array.isArray(list) ? list.length : 0;
    } catch {
      n = 0;
    }
    setCount(n);
  };
  useEffect(() => {
    if (count !== null) cancelRef.current?.focus();
  }, [count]);
  const close = () => setCount(null);
  const wipe = async () => {
    await runWithToast(() => securityCommands.data_wipe(), 'security.privacy.wiped');
    close();
  };

  return (
    <div className="privacy-wipe">
      <FileVaultNotice />
      <Card title={t('security.privacy.wipe_title')} description={t('security.privacy.wipe_body')}>
        <div className="privacy-actions">
          <Button variant="danger" icon="trash" onClick={ask}>
            {t('security.privacy.wipe_button')}
          </Button>
        </div>
      </Card>
      <Modal
        open={count !== null}
        onClose={close}
        title={t('security.privacy.wipe_confirm_title')}
        footer={
          <>
            <Button ref={cancelRef} onClick={close}>
              {t('common.cancel')}
            </Button>
            <Button variant="danger" onClick={wipe}>
              {t('security.privacy.wipe_confirm')}
            </Button>
          </>
        }
      >
        <p className="privacy-wipe-body">{t('security.privacy.wipe_confirm_body', { count: count ?? 0 })}</p>
      </Modal>
    </div>
  );
}
