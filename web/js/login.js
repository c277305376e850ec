// The login view: account and password, the server's answer in words.
import { ApiError, login } from './api.js';
import { messageFor } from './messages.js';

export class LoginView {
  constructor(onLoggedIn) {
    this.view = document.getElementById('login-view');
    this.form = document.getElementById('login-form');
    this.account = document.getElementById('login-account');
    this.password = document.getElementById('login-password');
    this.error = document.getElementById('login-error');
    this.submit = document.getElementById('login-submit');
    this.form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.tryLogin(onLoggedIn);
    });
  }

  show(message = '') {
    this.view.hidden = false;
    this.password.value = '';
    this.showError(message);
    (this.account.value ? this.password : this.account).focus();
  }

  get isShown() {
    return !this.view.hidden;
  }

  hide() {
    this.view.hidden = true;
  }

  showError(message) {
    this.error.textContent = message;
    this.error.hidden = message === '';
  }

  async tryLogin(onLoggedIn) {
    const account = this.account.value.trim();
    this.submit.disabled = true;
    try {
      await login(account, this.password.value);
      this.hide();
      onLoggedIn(account);
    } catch (error) {
      this.showError(messageFor(error instanceof ApiError ? error.code : 0));
      this.password.select();
    } finally {
      this.submit.disabled = false;
    }
  }
}
