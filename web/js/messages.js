// Error codes in words a person understands.
import { ApiError, NOT_LOGGED_IN, NO_ANSWER, WRONG_HOST } from './api.js';
import { t } from './texts.js';

const KNOWN = new Set([100, 105, 106, 107, 108, 120, 400, 401, 402, 403, 410]);

export function messageFor(code) {
  if (code === NO_ANSWER) {
    return t('message.noAnswer');
  }
  if (code === WRONG_HOST) {
    return t('message.wrongHost', { host: location.hostname });
  }
  return KNOWN.has(code) ? t(`message.${code}`) : t('message.other', { code: String(code) });
}

// What a failed call says where its answer would have stood: nothing when
// the session ended (onLost() brings the login), else its code in words.
export function failureWords(error, onLost) {
  const code = error instanceof ApiError ? error.code : 0;
  if (code === NOT_LOGGED_IN) {
    onLost();
    return '';
  }
  return messageFor(code);
}
