import { type FormEvent, useState } from 'react';
import { useTranslation } from '../i18n/provider';

interface AddressFormProps {
  disabled: boolean;
  onConnect: (address: string) => void;
}

// The typed address of a device that discovery cannot find.
export function AddressForm({ disabled, onConnect }: AddressFormProps) {
  const { t } = useTranslation();
  const [addressText, setAddressText] = useState('');
  const submitAddress = (e: FormEvent) => {
    e.preventDefault();
    if (disabled || addressText.trim() === '') return;
    onConnect(addressText);
  };
  return (
    <form className="address-connect" onSubmit={submitAddress}>
      <label htmlFor="peer-address">{t('Device IP address')}</label>
      <input
        id="peer-address"
        type="text"
        dir="ltr"
        placeholder="192.168.1.20"
        required
        autoComplete="off"
        spellCheck={false}
        value={addressText}
        disabled={disabled}
        onChange={(e) => setAddressText(e.currentTarget.value)}
      />
      <button type="submit" className="secondary" disabled={disabled || addressText.trim() === ''}>
        {t('Connect')}
      </button>
    </form>
  );
}
