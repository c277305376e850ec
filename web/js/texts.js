// Every word of the interface, in English and German, in one table. The
// language is the first of the browser's languages that the table has.
// A text is a string, or {one, other} for counts; "{name}" is replaced by
// the value of name.

const TEXTS = {
  en: {
    'app.title': 'Photos',
    'login.heading': 'Log in',
    'login.account': 'Account',
    'login.password': 'Password',
    'login.submit': 'Log in',
    'user.logout': 'Log out',
    'user.unnamed': 'Logged in',
    'notice.dismiss': 'Dismiss message',
    'folders.toggle': 'Folders',
    'folders.heading': 'Folders',
    'folders.shares': 'Shares',
    'folders.here': 'In this folder',
    'folders.none': 'No folders here.',
    'folder.path': 'Folder path',
    'folder.up': 'Up one folder',
    'folder.about': 'About this folder',
    'folder.rw': 'Read-write',
    'folder.rw.title': 'Your account may add, rename and delete files in this folder.',
    'folder.ro': 'Read-only',
    'folder.ro.title': 'Your account may look at these pictures but not change them.',
    'folder.indexed': 'Indexed',
    'folder.indexed.title': 'This share is in the file server\'s search index.',
    'folder.empty': 'No pictures in this folder.',
    'folder.noShares': 'No shares',
    'folder.noSharesText': 'You have no shared folders to see.',
    'count.pictures': { one: '{n} picture', other: '{n} pictures' },
    'count.loading': 'Loading {shown} of {total} pictures…',
    'sort.by': 'Sort by',
    'sort.name': 'Name',
    'sort.size': 'Size',
    'sort.mtime': 'Date',
    'sort.order': 'Order',
    'sort.asc': 'Ascending',
    'sort.desc': 'Descending',
    'viewer.close': 'Close the picture',
    'viewer.prev': 'Previous picture',
    'viewer.next': 'Next picture',
    'viewer.zoomIn': 'Zoom in',
    'viewer.zoomOut': 'Zoom out',
    'viewer.fullscreen': 'Full screen',
    'viewer.download': 'Download the original',
    'viewer.info': 'Information',
    'viewer.position': '{index} of {count}',
    'viewer.unshown': 'This picture cannot be shown.',
    'panel.reading': 'Reading the metadata…',
    'panel.unreadable': 'The metadata of this picture could not be read.',
    'panel.none': 'none',
    'panel.technical': { one: 'Technical ({n} row)', other: 'Technical ({n} rows)' },
    'panel.summary': 'Summary',
    'summary.camera': 'Camera',
    'summary.lens': 'Lens',
    'summary.exposure': 'Exposure',
    'summary.aperture': 'Aperture',
    'summary.iso': 'ISO',
    'summary.focal': 'Focal length',
    'summary.taken': 'Taken',
    'summary.pixels': 'Size',
    'summary.place': 'Place',
    'summary.map': 'Show on OpenStreetMap',
    'summary.file': 'File',
    'message.noAnswer': 'The server cannot be reached right now. Try again in a moment.',
    'message.100': 'This file could not be read.',
    'message.105': 'You may not see this.',
    'message.106': 'Your session has ended. Please log in again.',
    'message.107': 'Too many failed logins. Wait a minute, then try again.',
    'message.108': 'Wrong account or password.',
    'message.120': 'Nothing was chosen to open.',
    'message.400': 'The server did not understand this request.',
    'message.401': 'This folder does not exist (any more).',
    'message.402': 'This folder cannot be read.',
    'message.403': 'You may not see this folder.',
    'message.other': 'Something went wrong (error {code}).',
    'message.wrongHost': 'This server does not answer to the name "{host}". Its administrator can add "{host}" to "hosts" in the "server" member of /etc/vorna-webapid/config.json and reload the service.',
    'message.noPicture': 'There is no picture "{name}" in this folder.',
    'message.410': 'This is not a picture file.',
    'tiles.heading': 'Folders in this folder',
    'tiles.none': 'no pictures',
    'tiles.closed': 'not readable',
    'select.tick': 'Select {name}',
    'select.bar': 'Selection',
    'select.count': { one: '{n} selected', other: '{n} selected' },
    'select.download': 'Download',
    'select.clear': 'Clear',
    'download.refused': '“{name}” cannot be downloaded: you may not read it, or it is gone.',
    'download.tooMany': 'At most {n} pictures can be downloaded at once.',
    'theme.dark': 'Dark mode',
    'viewer.slideshow': 'Slideshow',
    'viewer.interval': 'Seconds per picture',
    'map.link': 'Map',
    'views.heading': 'Views',
    'map.heading': 'Map of your pictures',
    'map.reading': 'Reading the places…',
    'map.none': 'None of your indexed pictures states where it was taken.',
    'map.cluster': { one: '{n} picture here', other: '{n} pictures here' },
    'map.place': 'Pictures at this place',
    'map.placeClose': 'Close the pictures of this place',
    'map.plain': 'Map tiles are switched off or cannot be reached: the grid shows latitude and longitude.',
    'map.attribution': '© OpenStreetMap contributors',
    'map.tilesFrom': 'Map tiles: {host}',
    'map.picture': 'Where this picture was taken',
    'count.clips': { one: '{n} clip', other: '{n} clips' },
    'count.others': { one: '{n} other file', other: '{n} other files' },
    'clip.mark': 'clip, {length}',
    'clip.player': 'Clip',
    'live.mark': 'live photo',
    'live.play': 'Play the live photo',
    'clip.unplayable': 'This clip cannot be played here. Download it to watch it.',
    'clip.length': 'Length',
    'clip.frameRate': 'Frame rate',
    'clip.perSecond': '{n} frames a second',
    'clip.recorded': 'Recorded',
  },
  de: {
    'app.title': 'Fotos',
    'login.heading': 'Anmelden',
    'login.account': 'Konto',
    'login.password': 'Passwort',
    'login.submit': 'Anmelden',
    'user.logout': 'Abmelden',
    'user.unnamed': 'Angemeldet',
    'notice.dismiss': 'Meldung schließen',
    'folders.toggle': 'Ordner',
    'folders.heading': 'Ordner',
    'folders.shares': 'Freigaben',
    'folders.here': 'In diesem Ordner',
    'folders.none': 'Keine Ordner hier.',
    'folder.path': 'Ordnerpfad',
    'folder.up': 'Einen Ordner höher',
    'folder.about': 'Über diesen Ordner',
    'folder.rw': 'Lesen und schreiben',
    'folder.rw.title': 'Ihr Konto darf in diesem Ordner Dateien hinzufügen, umbenennen und löschen.',
    'folder.ro': 'Nur lesen',
    'folder.ro.title': 'Ihr Konto darf diese Bilder ansehen, aber nicht ändern.',
    'folder.indexed': 'Indiziert',
    'folder.indexed.title': 'Diese Freigabe ist im Suchindex des Dateiservers.',
    'folder.empty': 'Keine Bilder in diesem Ordner.',
    'folder.noShares': 'Keine Freigaben',
    'folder.noSharesText': 'Sie haben keine freigegebenen Ordner.',
    'count.pictures': { one: '{n} Bild', other: '{n} Bilder' },
    'count.loading': '{shown} von {total} Bildern geladen …',
    'sort.by': 'Sortieren nach',
    'sort.name': 'Name',
    'sort.size': 'Größe',
    'sort.mtime': 'Datum',
    'sort.order': 'Reihenfolge',
    'sort.asc': 'Aufsteigend',
    'sort.desc': 'Absteigend',
    'viewer.close': 'Bild schließen',
    'viewer.prev': 'Vorheriges Bild',
    'viewer.next': 'Nächstes Bild',
    'viewer.zoomIn': 'Vergrößern',
    'viewer.zoomOut': 'Verkleinern',
    'viewer.fullscreen': 'Vollbild',
    'viewer.download': 'Original herunterladen',
    'viewer.info': 'Informationen',
    'viewer.position': '{index} von {count}',
    'viewer.unshown': 'Dieses Bild kann nicht angezeigt werden.',
    'panel.reading': 'Metadaten werden gelesen …',
    'panel.unreadable': 'Die Metadaten dieses Bildes konnten nicht gelesen werden.',
    'panel.none': 'keine',
    'panel.technical': { one: 'Technisch ({n} Zeile)', other: 'Technisch ({n} Zeilen)' },
    'panel.summary': 'Übersicht',
    'summary.camera': 'Kamera',
    'summary.lens': 'Objektiv',
    'summary.exposure': 'Belichtung',
    'summary.aperture': 'Blende',
    'summary.iso': 'ISO',
    'summary.focal': 'Brennweite',
    'summary.taken': 'Aufgenommen',
    'summary.pixels': 'Größe',
    'summary.place': 'Ort',
    'summary.map': 'Auf OpenStreetMap zeigen',
    'summary.file': 'Datei',
    'message.noAnswer': 'Der Server ist gerade nicht erreichbar. Versuchen Sie es gleich noch einmal.',
    'message.100': 'Diese Datei konnte nicht gelesen werden.',
    'message.105': 'Sie dürfen das nicht sehen.',
    'message.106': 'Ihre Sitzung ist abgelaufen. Bitte melden Sie sich wieder an.',
    'message.107': 'Zu viele fehlgeschlagene Anmeldungen. Warten Sie eine Minute und versuchen Sie es dann erneut.',
    'message.108': 'Konto oder Passwort ist falsch.',
    'message.120': 'Es wurde nichts zum Öffnen gewählt.',
    'message.400': 'Der Server hat diese Anfrage nicht verstanden.',
    'message.401': 'Diesen Ordner gibt es nicht (mehr).',
    'message.402': 'Dieser Ordner kann nicht gelesen werden.',
    'message.403': 'Sie dürfen diesen Ordner nicht sehen.',
    'message.other': 'Etwas ist schiefgegangen (Fehler {code}).',
    'message.wrongHost': 'Dieser Server antwortet nicht auf den Namen „{host}“. Seine Administration kann „{host}“ unter „hosts“ im Abschnitt „server“ von /etc/vorna-webapid/config.json eintragen und den Dienst neu laden.',
    'message.noPicture': 'In diesem Ordner gibt es kein Bild „{name}“.',
    'message.410': 'Das ist keine Bilddatei.',
    'tiles.heading': 'Ordner in diesem Ordner',
    'tiles.none': 'keine Bilder',
    'tiles.closed': 'nicht lesbar',
    'select.tick': '{name} auswählen',
    'select.bar': 'Auswahl',
    'select.count': { one: '{n} ausgewählt', other: '{n} ausgewählt' },
    'select.download': 'Herunterladen',
    'select.clear': 'Aufheben',
    'download.refused': '„{name}“ kann nicht heruntergeladen werden: Sie dürfen es nicht lesen, oder es ist nicht mehr da.',
    'download.tooMany': 'Höchstens {n} Bilder können auf einmal heruntergeladen werden.',
    'theme.dark': 'Dunkler Modus',
    'viewer.slideshow': 'Diashow',
    'viewer.interval': 'Sekunden pro Bild',
    'map.link': 'Karte',
    'views.heading': 'Ansichten',
    'map.heading': 'Karte Ihrer Bilder',
    'map.reading': 'Die Orte werden gelesen…',
    'map.none': 'Keines Ihrer indizierten Bilder gibt an, wo es aufgenommen wurde.',
    'map.cluster': { one: '{n} Bild hier', other: '{n} Bilder hier' },
    'map.place': 'Bilder an diesem Ort',
    'map.placeClose': 'Die Bilder dieses Orts schließen',
    'map.plain': 'Kartenkacheln sind abgeschaltet oder nicht erreichbar: das Gitter zeigt Breite und Länge.',
    'map.attribution': '© OpenStreetMap-Mitwirkende',
    'map.tilesFrom': 'Kartenkacheln: {host}',
    'map.picture': 'Wo dieses Bild aufgenommen wurde',
    'count.clips': { one: '{n} Video', other: '{n} Videos' },
    'count.others': { one: '{n} andere Datei', other: '{n} andere Dateien' },
    'clip.mark': 'Video, {length}',
    'clip.player': 'Video',
    'live.mark': 'Live-Foto',
    'live.play': 'Live-Foto abspielen',
    'clip.unplayable': 'Dieses Video kann hier nicht abgespielt werden. Laden Sie es herunter, um es anzusehen.',
    'clip.length': 'Länge',
    'clip.frameRate': 'Bildrate',
    'clip.perSecond': '{n} Bilder pro Sekunde',
    'clip.recorded': 'Aufgenommen',
  },
};

// The first of the browser's languages the table has, else English.
export function chooseLanguage(languages) {
  for (const tag of languages || []) {
    const primary = String(tag).toLowerCase().split('-')[0];
    if (Object.hasOwn(TEXTS, primary)) {
      return primary;
    }
  }
  return 'en';
}

const language = chooseLanguage(typeof navigator === 'undefined' ? [] : navigator.languages);
const plurals = new Intl.PluralRules(language);
const counts = new Intl.NumberFormat();

export function currentLanguage() {
  return language;
}

export function languageTable(lang) {
  return TEXTS[lang];
}

// The text of key with vars filled in; numbers are shown in the locale.
export function t(key, vars = {}) {
  let text = TEXTS[language][key] ?? TEXTS.en[key] ?? key;
  if (typeof text === 'object') {
    text = text[plurals.select(vars.n ?? 0)] ?? text.other;
  }
  return text.replace(/\{(\w+)\}/g, (whole, name) => {
    const value = vars[name];
    if (value === undefined) {
      return whole;
    }
    return typeof value === 'number' ? counts.format(value) : String(value);
  });
}

// Fills the words of the markup: data-text sets the text, data-label the
// accessible name (and, on a control, its tooltip).
export function applyTexts(root) {
  root.documentElement.lang = language;
  for (const node of root.querySelectorAll('[data-text]')) {
    node.textContent = t(node.dataset.text);
  }
  for (const node of root.querySelectorAll('[data-label]')) {
    node.setAttribute('aria-label', t(node.dataset.label));
    if (node.matches('button, a')) {
      node.title = t(node.dataset.label);
    }
  }
  root.title = t('app.title');
}
