// Saving selected pictures: one as itself, several as one ZIP. A refusal is
// said in words (the login when the session ended, the file the server
// named when it may not be read or is gone), never saved as a file.
import { ApiError, MOST_IN_ARCHIVE, NOT_LOGGED_IN, saveArchive, saveFile } from './api.js';
import { messageFor } from './messages.js';
import { t } from './texts.js';

function lastSegment(path) {
  return path.replace(/\/$/, '').split('/').pop() || path;
}

// paths: share paths; archiveName: the ZIP's name; button: disabled while
// the server is asked.
export async function downloadPictures(paths, archiveName, button, { onError, onNotice }) {
  if (paths.length === 0) {
    return;
  }
  if (paths.length > MOST_IN_ARCHIVE) {
    onNotice(t('download.tooMany', { n: MOST_IN_ARCHIVE }));
    return;
  }
  button.disabled = true;
  try {
    if (paths.length === 1) {
      await saveFile(paths[0], lastSegment(paths[0]));
    } else {
      await saveArchive(paths, archiveName);
    }
  } catch (error) {
    const code = error instanceof ApiError ? error.code : 0;
    if (code === NOT_LOGGED_IN) {
      onError(code);
      return;
    }
    const named = typeof error?.details?.path === 'string' ? error.details.path
      : paths.length === 1 ? paths[0] : '';
    if ((code === 105 || code === 410) && named) {
      onNotice(t('download.refused', { name: lastSegment(named) }));
    } else {
      onNotice(messageFor(code));
    }
  } finally {
    button.disabled = false;
  }
}
