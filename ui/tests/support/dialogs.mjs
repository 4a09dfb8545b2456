// Browser dialogs (alert, confirm, prompt) answered as they open, so a click that opens one never waits on it.
//
//   const dialogs = answerDialogs(page);            // every dialog dismissed
//   const dialogs = answerDialogs(page, { accept: true });
//   ... await waitFor(() => dialogs.length === 1);  dialogs[0] is the first message
//   const { alerts, prompts } = scriptDialogs(page, ['answer', null]);  // prompts answered in order

/** Answers every dialog of the page from now on; returns the list of their messages, in order. */
export function answerDialogs(page, { accept = false } = {}) {
  const messages = [];
  page.on('dialog', (dialog) => {
    messages.push(dialog.message());
    void (accept ? dialog.accept() : dialog.dismiss());
  });
  return messages;
}

/** Answers the page's dialogs in order: a text accepts a prompt with it, null dismisses it. Alerts are kept. */
export function scriptDialogs(page, answers) {
  const alerts = [];
  const prompts = [];
  page.on('dialog', async (dialog) => {
    if (dialog.type() === 'alert') {
      alerts.push(dialog.message());
      await dialog.accept();
      return;
    }
    prompts.push([dialog.message(), dialog.defaultValue()]);
    const answer = answers.shift();
    if (answer === null || answer === undefined) await dialog.dismiss();
    else await dialog.accept(answer);
  });
  return { alerts, prompts };
}
