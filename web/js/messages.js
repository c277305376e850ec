// Error codes in words a person understands.
import { NO_ANSWER, NOT_LOGGED_IN } from './api.js';

const MESSAGES = new Map([
  [NO_ANSWER, 'The server cannot be reached right now. Try again in a moment.'],
  [100, 'This file could not be read.'],
  [105, 'You may not see this.'],
  [NOT_LOGGED_IN, 'Your session has ended. Please log in again.'],
  [107, 'Too many failed logins. Wait a minute, then try again.'],
  [108, 'Wrong account or password.'],
  [120, 'Nothing was chosen to open.'],
  [400, 'The server did not understand this request.'],
  [401, 'This folder does not exist (any more).'],
  [402, 'This folder cannot be read.'],
  [403, 'You may not see this folder.'],
]);

export function messageFor(code) {
  return MESSAGES.get(code) ?? `Something went wrong (error ${code}).`;
}
