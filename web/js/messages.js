// Error codes in words a person understands.
import { NO_ANSWER, WRONG_HOST } from './api.js';
import { t } from './texts.js';

const KNOWN = new Set([100, 105, 106, 107, 108, 120, 400, 401, 402, 403]);

export function messageFor(code) {
  if (code === NO_ANSWER) {
    return t('message.noAnswer');
  }
  if (code === WRONG_HOST) {
    return t('message.wrongHost', { host: location.hostname });
  }
  return KNOWN.has(code) ? t(`message.${code}`) : t('message.other', { code: String(code) });
}
