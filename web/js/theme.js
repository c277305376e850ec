// Light or dark: the system's choice (prefers-color-scheme) until the person
// picks one with the toggle, which is then remembered in this browser.
const KEY = 'viewer-theme';
const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

function chosen() {
  const value = localStorage.getItem(KEY);
  return value === 'dark' || value === 'light' ? value : '';
}

function apply(toggle) {
  const theme = chosen();
  if (theme) {
    document.documentElement.dataset.theme = theme;
  } else {
    delete document.documentElement.dataset.theme;
  }
  const dark = theme ? theme === 'dark' : systemDark.matches;
  toggle.setAttribute('aria-pressed', String(dark));
}

export function startTheme(toggle) {
  apply(toggle);
  systemDark.addEventListener('change', () => apply(toggle));
  toggle.addEventListener('click', () => {
    localStorage.setItem(KEY, toggle.getAttribute('aria-pressed') === 'true' ? 'light' : 'dark');
    apply(toggle);
  });
}
