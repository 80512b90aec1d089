import { accountCommands, appCommands, runWithToast } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Card, Icon, confirmAction } from '../kit';
import { SignInWaiting, useAccountStatus, useSignIn } from '../lock';
import { readAccount, type ThisDevice } from './devices';
import './account.css';

export function ThisDeviceRow({ device }: { device: ThisDevice }) {
  const { t } = useTranslation();
  return (
    <div className="this-device">
      <span className="device-icon tone-neutral" aria-hidden="true">
        <Icon name="device" size={16} />
      </span>
      <div className="device-text">
        <p className="device-name">
          {t('account.this_device')}
          {device.name !== '' && ` · ${device.name}`}
        </p>
        {device.model && <p className="device-line">{device.model}</p>}
      </div>
      {device.fingerprint && (
        <div className="this-device-id" title={t('account.fingerprint_hint')}>
          <span className="this-device-id-label">{t('account.fingerprint')}</span>
          <span className="device-fingerprint selectable">{device.fingerprint}</span>
        </div>
      )}
    </div>
  );
}

export function AccountCard() {
  const { t } = useTranslation();
  const status = useAccountStatus();
  const signIn = useSignIn();
  if (!status) return null;
  const account = readAccount(status);

  const signOut = async () => {
    const sure = await confirmAction({
      title: t('account.sign_out_title'),
      body: t('account.sign_out_body'),
      confirmLabel: t('account.sign_out'),
    });
    if (sure) await runWithToast(() => accountCommands.account_sign_out(), 'account.signed_out_done');
  };
  const openWeb = () => {
    void appCommands.log_ui('account.open_web');
    return runWithToast(() => accountCommands.account_open_web('profile'));
  };

  let top;
  if (signIn.waiting || account.pending) {
    top = <SignInWaiting onCancel={signIn.cancel} browserOpen={signIn.browserOpen} />;
  } else if (account.signedIn && account.user) {
    top = (
      <div className="account-user">
        <span className="account-user-icon" aria-hidden="true">
          <Icon name="cloud" size={20} />
        </span>
        <div className="account-user-text">
          <p className="account-label">{t('account.signed_in_as')}</p>
          <p className="account-user-name">{account.user.name}</p>
          <p className="account-user-email selectable">{account.user.email}</p>
        </div>
        <div className="account-user-actions">
          <Button variant="ghost" icon="external" onClick={openWeb}>
            {t('account.open_web')}
          </Button>
          <Button variant="secondary" onClick={signOut}>
            {t('account.sign_out')}
          </Button>
        </div>
      </div>
    );
  } else {
    top = (
      <div className="account-signed-out">
        <p className="account-text">{t('account.signed_out')}</p>
        <div className="account-user-actions">
          <Button variant="primary" onClick={() => signIn.start(false)}>
            {t('login.sign_in')}
          </Button>
          <Button variant="secondary" onClick={() => signIn.start(true)}>
            {t('login.register')}
          </Button>
        </div>
      </div>
    );
  }

  return (
    <Card id="account" className="account-card" title={t('account.title')} description={t('account.description')}>
      {top}
      <ThisDeviceRow device={account.device} />
      {account.customCloud && <p className="account-cloud">{t('account.custom_cloud', { cloud: account.cloud })}</p>}
    </Card>
  );
}
