// Error codes in words a person understands.
import { NO_ANSWER } from './api.js';
import { t } from './texts.js';

const KNOWN = new Set([100, 105, 106, 107, 108, 120, 400, 401, 402, 403, 410]);

export function messageFor(code) {
  if (code === NO_ANSWER) {
    return t('message.noAnswer');
  }
  return KNOWN.has(code) ? t(`message.${code}`) : t('message.other', { code: String(code) });
}
