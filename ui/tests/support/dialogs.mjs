// Browser dialogs (alert, confirm) answered as they open, so a click that opens one never waits on it.
//
//   const dialogs = answerDialogs(page);            // every dialog dismissed
//   const dialogs = answerDialogs(page, { accept: true });
//   ... await waitFor(() => dialogs.length === 1);  dialogs[0] is the first message

/** Answers every dialog of the page from now on; returns the list of their messages, in order. */
export function answerDialogs(page, { accept = false } = {}) {
  const messages = [];
  page.on('dialog', (dialog) => {
    messages.push(dialog.message());
    void (accept ? dialog.accept() : dialog.dismiss());
  });
  return messages;
}
