// The chat page against the real program and the stand-in inference server: a turn with a tool-capable
// model runs through the agent with an approval and a denial, and comes back when the chat is reopened;
// attachments, settings, rename and delete of a chat; a model without tool support streams straight
// from the inference server, errors included.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible } from './support/axe.mjs';
import { importModule } from './support/bundle.mjs';
import { answerDialogs } from './support/dialogs.mjs';
import { ggufFile } from './support/models.mjs';
import { browser, startProgram, stopProgram, varno } from './support/session.mjs';
import {
  execSql,
  focusedOn,
  liveDotPlace,
  openPage,
  recordAnnouncements,
  ringShown,
  startRuntime,
  waitFor,
  waitForText,
} from './support/varno.mjs';

const DEFAULT_SYSTEM_PROMPT =
  'You are a precise coding assistant. Prefer minimal diffs and explain tradeoffs in one sentence.';

// The inference server's figures of every answer that ends with a finish reason: 2400 tokens a second
// read, 125 made.
const TIMINGS = { prompt_n: 30, prompt_ms: 12.5, predicted_n: 50, predicted_ms: 400.0 };
const RATES = 'gen 125.0 tok/seval 2400.0 tok/s';

let scratch;
let scriptFile;
let requestLog;

before(async () => {
  scratch = mkdtempSync(path.join(os.tmpdir(), 'varno-ui-chat-'));
  scriptFile = path.join(scratch, 'script.json');
  requestLog = path.join(scratch, 'requests.jsonl');
  writeFileSync(scriptFile, '[]');
  await startProgram({
    card: { usedMiB: 3072, utilization: 37.6 },
    llama: true,
    env: { STANDIN_CHAT_SCRIPT: scriptFile, STANDIN_REQUEST_LOG: requestLog, STANDIN_TIMINGS: JSON.stringify(TIMINGS) },
  });
});

after(async () => {
  await stopProgram();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

/** Starts the stand-in inference server on a fresh script (it reads the script when it starts). */
async function runModel({ tools, script, modelId }) {
  writeFileSync(scriptFile, JSON.stringify(script));
  rmSync(requestLog, { force: true });
  const modelPath = path.join(scratch, `${modelId.replace('/', '-')}.gguf`);
  writeFileSync(modelPath, ggufFile({ chatTemplate: tools ? '{% for t in tools %}{{ t }}{% endfor %}' : '{{ messages }}' }));
  const status = await startRuntime(varno, { modelId, quantLabel: 'Q4_K_M', modelPath });
  assert.equal(status.supportsTools, tools);
  return status;
}

async function openChat({ before: hook } = {}) {
  const page = await openPage(browser, { onboarded: true, before: hook });
  await page.locator('.navitem[title="Chat"]').click();
  await page.locator('.chat').waitFor();
  return page;
}

/** Types a message, sends it with Enter and waits until the turn has ended (the composer is usable again). */
async function send(page, text) {
  const box = page.locator('.cinput');
  await box.fill(text);
  await box.press('Enter');
  await waitFor(async () => (await box.inputValue()) === '' && (await box.isEnabled()), { what: 'the turn to end' });
}

async function sessionByTitle(title) {
  const list = await varno.call('GET', '/api/chat/sessions');
  return list.data.find((s) => s.title === title);
}

async function sessionDetail(id) {
  return (await varno.call('GET', `/api/chat/sessions/${id}`)).data;
}

function chatRequests() {
  if (!existsSync(requestLog)) return [];
  return readFileSync(requestLog, 'utf8')
    .trim()
    .split('\n')
    .map((line) => JSON.parse(line))
    .filter((r) => r.path === '/v1/chat/completions');
}

const answers = (page) => page.locator('.msg:not(.user) .answer');

// One answer of the stand-in's script: `text`, then a write_file call (id `id`) of `content` to `file`.
const writeCallStep = (text, id, file, content) => [
  { content: text },
  { tool_call: { index: 0, id, name: 'write_file', arguments: JSON.stringify({ path: file, content }) } },
  { finish_reason: 'tool_calls' },
];

test('an agent turn asks for approval, goes on after "Approve", and comes back when the chat is reopened', async () => {
  const workspace = mkdtempSync(path.join(scratch, 'proj-'));
  await runModel({
    tools: true,
    modelId: 'org/tools-model',
    script: [
      writeCallStep('Writing.', 'w1', 'note.txt', 'approved'),
      [{ content: 'Done ' }, { content: 'writing.' }],
      writeCallStep('Again.', 'w2', 'denied.txt', 'no'),
      [{ content: ' Skipped.' }],
      writeCallStep('Held.', 'w4', 'held.txt', 'no'),
      [{ content: ' Declined.' }],
      writeCallStep('Third.', 'w3', 'left.txt', 'no'),
      [{ content: ' Left.' }],
    ],
  });
  const agentBodies = [];
  const page = await openChat({
    before: (p) =>
      p.on('request', (req) => {
        if (req.url().endsWith('/api/chat/agent')) agentBodies.push(JSON.parse(req.postData()));
      }),
  });
  const head = page.locator('.chathead');
  await waitForText(head.locator('.tag').first(), 'Tools');
  assert.match(await head.textContent(), /org\/tools-model · Q4_K_M · :\d+/);
  assert.equal(await page.locator('.chatscroll').textContent(), 'Message the model to begin. Nothing leaves your machine.');
  await waitForText(page.locator('.statline'), 'gen 0 tok/seval 0 tok/sVRAM 3.0 GBGPU 38%');

  // The folder scopes the file tools; a write there waits for the user's decision.
  await page.locator('.toolchip', { hasText: 'Attach folder' }).click();
  const folder = page.locator('.wsinput');
  assert.equal(await folder.evaluate((el) => el === document.activeElement), true);
  await folder.fill(workspace);
  await folder.press('Enter');
  const leafTag = head.locator('.tag', { hasText: path.basename(workspace) });
  assert.equal(await leafTag.getAttribute('title'), `Filesystem access scoped to ${workspace}`);

  const box = page.locator('.cinput');
  await box.fill('write a note');
  await box.press('Enter');
  const card = page.locator('.toolcard');
  await waitForText(card.locator('.fx').first(), /^write_fileconfirmApproveDeny$/);
  assert.deepEqual(JSON.parse(await card.locator('.tcargs').textContent()), { path: 'note.txt', content: 'approved' });
  assert.equal(
    await card.locator('.tcwarn').textContent(),
    'Writes to your attached folder. Approve only if you trust it.',
  );
  // A screen reader is told of the waiting call as its card appears, in the page's one live region.
  const notice = page.getByRole('status');
  assert.equal(await notice.textContent(), 'write_file: Writes to your attached folder. Approve only if you trust it.');
  await assertAccessible(page, 'the chat page while a call waits');
  assert.equal(await page.locator('.chatsessions').getAttribute('class'), 'chatsessions softscroll locked');
  assert.equal(await page.locator('.chatsessions').getAttribute('title'), 'Locked while generating');
  assert.equal(await box.isDisabled(), true);
  // The chat was created by the send, titled after it, and the user's message stored before the stream.
  const created = await sessionByTitle('write a note');
  assert.ok(created, 'the chat exists on the server');
  assert.deepEqual(
    (await sessionDetail(created.id)).messages.map((m) => [m.role, m.content]),
    [['user', 'write a note']],
  );

  await card.locator('button', { hasText: 'Approve' }).click();
  await waitForText(card.locator('.fx').first(), 'write_fileok');
  await waitForText(answers(page).last(), 'Writing.Done writing.');
  await waitFor(async () => await box.isEnabled(), { what: 'the turn to end' });
  // And of the answer's end, with its first words.
  await waitForText(notice, 'Answer ready: Writing.Done writing.');
  assert.equal(readFileSync(path.join(workspace, 'note.txt'), 'utf8'), 'approved');
  // The rates of the answer: the figures of the agent's rounds (one gave them), from its end event.
  await waitForText(page.locator('.statline'), `${RATES}VRAM 3.0 GBGPU 38%`);

  const body = agentBodies[0];
  assert.deepEqual(Object.keys(body), [
    'messages',
    'systemPrompt',
    'temperature',
    'topP',
    'maxTokens',
    'workspace',
    'sessionId',
    'webEnabled',
    'autoApprove',
  ]);
  assert.deepEqual(body.messages, [{ role: 'user', content: 'write a note' }]);
  assert.equal(body.sessionId, created.id);
  assert.equal(body.workspace, workspace);
  assert.equal(body.systemPrompt, DEFAULT_SYSTEM_PROMPT);

  // The stored answer carries its tool entries in their fixed key order.
  let stored = await waitFor(async () => {
    const d = await sessionDetail(created.id);
    return d.messages.length === 2 ? d : null;
  });
  const assistant = stored.messages[1];
  assert.equal(assistant.content, 'Writing.Done writing.');
  const [entry] = JSON.parse(assistant.tools);
  assert.deepEqual(Object.keys(entry), ['callId', 'name', 'args', 'status', 'result']);
  assert.deepEqual([entry.name, entry.args, entry.status], ['write_file', { path: 'note.txt', content: 'approved' }, 'ok']);
  assert.equal(await card.locator('.tcresult').textContent(), entry.result);
  assert.equal(assistant.reasoning, null);

  // A fresh visit starts as a new chat; opening the saved one brings everything back.
  await page.locator('.navitem[title="Dashboard"]').click();
  await page.locator('.navitem[title="Chat"]').click();
  await waitForText(head.getByRole('heading', { level: 1 }), 'New chat');
  await page.locator('.sessitem', { hasText: 'write a note' }).click();
  await waitForText(page.locator('.msg.user .bubble'), 'write a note');
  assert.equal(await answers(page).textContent(), 'Writing.Done writing.');
  assert.equal(await card.count(), 1);
  assert.equal(await card.locator('.fx').first().textContent(), 'write_fileok');
  assert.equal(await page.locator('.wsinput').inputValue(), workspace);
  assert.equal(await page.locator('.sessitem.on .sesstitle').textContent(), 'write a note');

  // Deny: the agent's own result replaces the local "declined", and that is what is stored.
  await box.fill('write another');
  await box.press('Enter');
  const second = page.locator('.msg').last().locator('.toolcard');
  await waitForText(second.locator('.fx').first(), /^write_fileconfirm/);
  await second.locator('button', { hasText: 'Deny' }).click();
  await waitForText(answers(page).last(), 'Again. Skipped.');
  await waitFor(async () => await box.isEnabled(), { what: 'the turn to end' });
  assert.equal(await second.locator('.fx').first().textContent(), 'write_fileerror');
  assert.equal(await second.locator('.tcresult.err').textContent(), 'user declined to run this tool');
  assert.equal(existsSync(path.join(workspace, 'denied.txt')), false);
  assert.deepEqual(agentBodies[1].messages, [
    { role: 'user', content: 'write a note' },
    { role: 'assistant', content: 'Writing.Done writing.' },
    { role: 'user', content: 'write another' },
  ]);
  stored = await waitFor(async () => {
    const d = await sessionDetail(created.id);
    return d.messages.length === 4 ? d : null;
  });
  const denied = JSON.parse(stored.messages[3].tools)[0];
  assert.deepEqual([denied.status, denied.result], ['error', 'user declined to run this tool']);

  // The end of a turn gives the composer the focus (it had it at the send), but not when the user has
  // moved the focus since: here into the list of saved chats.
  await waitFor(async () => await box.evaluate((el) => el === document.activeElement), { what: 'the composer focused' });
  await assertAccessible(page, 'the chat page with a declined call');
  await box.fill('write held');
  await box.press('Enter');
  const held = page.locator('.msg').last().locator('.toolcard');
  await waitForText(held.locator('.fx').first(), /^write_fileconfirm/);
  const openChatEntry = page.locator('.sessitem.on [role="button"]');
  await openChatEntry.focus();
  // Decided without moving the focus (a click would put it on the button).
  await held.locator('button', { hasText: 'Deny' }).evaluate((button) => button.click());
  await waitForText(answers(page).last(), 'Held. Declined.');
  await waitFor(async () => await box.isEnabled(), { what: 'the turn to end' });
  assert.equal(await openChatEntry.evaluate((el) => el === document.activeElement), true);

  // Leaving the page while a call waits for a decision declines it: the turn ends and is stored.
  await box.fill('write a third');
  await box.press('Enter');
  await waitForText(page.locator('.msg').last().locator('.toolcard .fx').first(), /^write_fileconfirm/);
  await page.locator('.navitem[title="Dashboard"]').click();
  stored = await waitFor(async () => {
    const d = await sessionDetail(created.id);
    return d.messages.length === 8 ? d : null;
  });
  assert.equal(stored.messages[7].content, 'Third. Left.');
  assert.equal(JSON.parse(stored.messages[7].tools)[0].result, 'user declined to run this tool');
  assert.equal(existsSync(path.join(workspace, 'left.txt')), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('attachments, settings, rename, new chat and delete', async () => {
  // Still the tool-capable model of the test before; its script is used up, so turns get the default answer.
  const requests = [];
  const page = await openChat({ before: (p) => p.on('request', (req) => requests.push(req.url())) });
  const head = page.locator('.chathead');
  const title = head.locator('h1, .titleedit');
  await waitForText(head.locator('.tag').first(), 'Tools');

  // Two files picked in an unsaved chat: one session "New chat", both uploaded in order, two chips.
  await page.locator('.toolbar input[type=file]').setInputFiles([
    { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('alpha') },
    { name: 'b.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 beta') },
  ]);
  await waitFor(async () => (await page.locator('.stagedchip').count()) === 2, { what: 'two chips' });
  assert.deepEqual(await page.locator('.stagedchip').allTextContents(), ['a.txt✕', 'b.pdf✕']);
  assert.equal(await page.getByRole('button', { name: 'Remove from this message' }).count(), 2);
  const chat = await sessionByTitle('New chat');
  assert.ok(chat);
  const auto = path.join(varno.dataDir, 'workspace', chat.id);
  assert.equal(readFileSync(path.join(auto, 'a.txt'), 'utf8'), 'alpha');
  assert.equal(readFileSync(path.join(auto, 'b.pdf'), 'utf8'), '%PDF-1.4 beta');

  await send(page, 'Summarise them');
  await waitForText(answers(page).last(), 'Hello from the stand-in.');
  assert.equal(await page.locator('.stagedchip').count(), 0);
  assert.equal(await title.textContent(), 'New chat');
  const afterSend = await waitFor(async () => {
    const d = await sessionDetail(chat.id);
    return d.messages.length === 2 ? d : null;
  });
  assert.equal(
    afterSend.messages[0].content,
    '[Attached to this chat\'s workspace: "a.txt", "b.pdf". Use the read_file tool with the exact file name to read one.]\n\nSummarise them',
  );
  assert.equal(afterSend.title, 'New chat');

  // Settings are saved with the chat shortly after a change; a typed folder turns auto-approve off. The
  // two toggles of the header say whether they are on.
  const params = page.getByRole('button', { name: 'Parameters panel' });
  assert.equal(await params.getAttribute('aria-pressed'), 'false');
  assert.equal(await page.getByRole('button', { name: 'Chat history' }).getAttribute('aria-pressed'), 'true');
  await params.click();
  assert.equal(await params.getAttribute('aria-pressed'), 'true');
  await page.locator('.chatside .ftext').fill('Be brief.');
  const temperature = page.locator('.chatside input[aria-label="Temperature"]');
  await temperature.focus();
  await temperature.press('ArrowRight');
  await waitForText(page.locator('.chatside .flabel', { hasText: 'Temperature' }), 'Temperature0.8');
  await page.locator('.toolchip', { hasText: 'Web' }).click();
  await page.locator('.toolchip', { hasText: 'Auto-approve' }).click();
  await waitForText(page.locator('.toolchip', { hasText: 'Auto-approve' }), ' Auto-approve on');
  await page.locator('.toolchip', { hasText: 'Attach folder' }).click();
  await page.locator('.wsinput').fill('/srv/work/proj/');
  await waitForText(page.locator('.toolchip', { hasText: 'Auto-approve' }), ' Auto-approve off');
  assert.equal(await head.locator('.tag[title^="Filesystem"]').textContent(), 'proj');
  await assertAccessible(page, 'the chat page with its parameters and a folder');
  assert.equal(await head.locator('.tag[title="Web tools enabled for this chat"]').textContent(), ' Web');
  assert.equal(
    await page.locator('.toolchip[title="Attach files (copied into the attached folder)"]').count(),
    1,
  );
  await waitFor(
    async () => {
      const d = await sessionDetail(chat.id);
      return (
        d.systemPrompt === 'Be brief.' &&
        d.temperature === 0.8 &&
        d.webEnabled === true &&
        d.autoApprove === false &&
        d.workspace === '/srv/work/proj/' &&
        d.modelId === 'org/tools-model'
      );
    },
    { what: 'the settings to be saved' },
  );
  await page.getByRole('button', { name: 'Detach folder — files go back to this chat’s workspace' }).click();
  assert.equal(await page.locator('.toolchip', { hasText: 'Attach folder' }).count(), 1);
  await waitFor(async () => (await sessionDetail(chat.id)).workspace === null, { what: 'the folder detached' });

  // Rename: trimmed; blank or unchanged text sends nothing.
  const renames = () => requests.filter((u) => u.endsWith('/rename')).length;
  await title.click();
  await page.locator('.titleedit').fill('  Summary chat  ');
  await page.locator('.titleedit').press('Enter');
  await waitForText(page.locator('.sessitem.on .sesstitle'), 'Summary chat');
  assert.equal((await sessionDetail(chat.id)).title, 'Summary chat');
  assert.equal(renames(), 1);
  for (const text of ['   ', 'Summary chat']) {
    await title.click();
    await page.locator('.titleedit').fill(text);
    await page.locator('.titleedit').press('Enter');
    assert.equal(await title.textContent(), 'Summary chat');
  }
  await title.click();
  await page.locator('.titleedit').fill('Final');
  await page.locator('.titleedit').press('Escape');
  assert.equal(await title.textContent(), 'Summary chat');
  await title.click();
  await page.locator('.titleedit').fill('Final');
  await page.locator('.titleedit').blur();
  await waitForText(page.locator('.sessitem.on .sesstitle'), 'Final');
  assert.equal(renames(), 2);

  // New chat: defaults back, nothing created on the server.
  const before = (await varno.call('GET', '/api/chat/sessions')).data.length;
  await page.locator('.newchat').click();
  assert.equal(await title.textContent(), 'New chat');
  assert.equal(await page.locator('.chatside .ftext').inputValue(), DEFAULT_SYSTEM_PROMPT);
  assert.equal(await page.locator('.chatside .flabel', { hasText: 'Temperature' }).textContent(), 'Temperature0.7');
  assert.equal(await page.locator('.toolchip', { hasText: 'Web' }).textContent(), ' Web off');
  assert.equal(await page.locator('.msg').count(), 0);
  assert.equal((await varno.call('GET', '/api/chat/sessions')).data.length, before);

  // Deleting the open chat asks once more, then leaves a new unsaved chat.
  const item = page.locator('.sessitem', { hasText: 'Final' });
  await item.click();
  await waitFor(async () => (await page.locator('.chatside .ftext').inputValue()) === 'Be brief.', {
    what: 'the chat opened',
  });
  await item.hover();
  await item.locator('.sessdel').click();
  assert.equal(await item.locator('.sessdel').textContent(), 'confirm');
  assert.equal(await item.locator('.sessdel').getAttribute('title'), 'Confirm delete');
  await item.locator('.sessdel').click();
  await waitFor(async () => (await item.count()) === 0, { what: 'the chat gone from the list' });
  assert.equal(await title.textContent(), 'New chat');
  assert.equal(await page.locator('.chatside .ftext').inputValue(), DEFAULT_SYSTEM_PROMPT);
  assert.equal(await sessionByTitle('Final'), undefined);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

/** What has the keyboard's focus: a control's name (its aria-label or its text), or "page" for none. */
const focusedName = (page) =>
  page.evaluate(() => {
    const at = document.activeElement;
    if (at === null || at === document.body) return 'page';
    return at.getAttribute('aria-label') ?? at.textContent;
  });

test('saved chats open, are renamed and deleted from the keyboard; the focus goes on to the next chat', async () => {
  for (const s of (await varno.call('GET', '/api/chat/sessions')).data) {
    await varno.call('DELETE', `/api/chat/sessions/${s.id}`);
  }
  const settings = { systemPrompt: 'Keyed.', temperature: 0.7, topP: 0.95, maxTokens: 2048, webEnabled: false, autoApprove: false };
  const long = 'kb older, with a title that runs on past the end of the column';
  await varno.call('POST', '/api/chat/sessions', { title: long, ...settings });
  await varno.call('POST', '/api/chat/sessions', { title: 'kb newer', ...settings });
  const page = await openChat();
  const items = page.locator('.sessitem');
  await waitForText(items.first().locator('.sesstitle'), 'kb newer');
  const focused = () => focusedName(page);
  const deleteShown = (item) =>
    item.locator('.sessdel').evaluate((el) => {
      const look = getComputedStyle(el);
      return look.visibility === 'visible' && look.opacity === '1';
    });

  // Tab goes from "New chat" to the newest chat, whose delete button shows while it has the focus; Enter
  // opens it.
  const newer = items.first();
  assert.equal(await deleteShown(newer), false);
  await page.locator('.newchat').focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'kb newer0 msg · just now');
  assert.deepEqual([await deleteShown(newer), await deleteShown(items.nth(1))], [true, false]);
  await page.keyboard.press('Enter');
  const heading = page.locator('.chathead').getByRole('heading', { level: 1 });
  await waitForText(heading, 'kb newer');
  await waitFor(async () => (await page.locator('.sessitem.on .sesstitle').textContent()) === 'kb newer', {
    what: 'the chat opened',
  });

  // The title is a button in the heading, named by the title and described as "Rename", drawn as the
  // heading's text. Enter starts the edit and commits it; the focus is back on the title.
  const title = heading.getByRole('button', { name: 'kb newer' });
  assert.equal(await title.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby')).textContent), 'Rename');
  const look = (el) => {
    const s = getComputedStyle(el);
    return [s.fontSize, s.fontWeight, s.fontFamily, s.color, s.lineHeight, Math.round(el.getBoundingClientRect().height)];
  };
  assert.deepEqual(await title.evaluate(look), await heading.evaluate(look));
  assert.deepEqual(
    await title.evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.backgroundColor, s.borderTopStyle, s.padding, s.cursor];
    }),
    ['rgba(0, 0, 0, 0)', 'none', '0px', 'text'],
  );
  await title.focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.titleedit').evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press('Control+A');
  await page.keyboard.type('kb renamed');
  await page.keyboard.press('Enter');
  await waitForText(page.locator('.sessitem.on .sesstitle'), 'kb renamed');
  assert.equal(await focused(), 'kb renamed');
  assert.ok(await sessionByTitle('kb renamed'));

  // For the pointer the look stays: a clicked chat's delete button shows only while the pointer is over it.
  const older = page.locator('.sessitem', { hasText: 'kb older' });
  await older.click();
  await waitForText(heading, long);
  await page.mouse.move(700, 400);
  assert.equal(await deleteShown(older), false);
  await older.hover();
  assert.equal(await deleteShown(older), true);
  await page.mouse.move(700, 400);

  // The chat's delete button is the next stop after it: Enter asks, Enter again deletes, and the focus
  // goes to the chat that takes the deleted one's place.
  const renamed = page.locator('.sessitem', { hasText: 'kb renamed' });
  await renamed.locator('[role="button"]').focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Delete chat');
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'Confirm delete');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await renamed.count()) === 0, { what: 'the chat gone from the list' });
  assert.equal(await sessionByTitle('kb renamed'), undefined);
  await waitFor(async () => (await focused()).startsWith(long), { what: 'the focus on the next chat' });

  // "confirm" stands beside the long title, which gives way to it; the last chat deleted hands the focus
  // to "New chat".
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'Confirm delete');
  const [titleRight, confirmLeft] = await older.evaluate((el) => [
    el.querySelector('.sesstitle').getBoundingClientRect().right,
    el.querySelector('.sessdel').getBoundingClientRect().left,
  ]);
  assert.ok(titleRight <= confirmLeft, `the title ends at ${titleRight}, "confirm" starts at ${confirmLeft}`);
  await page.keyboard.press('Enter');
  await waitFor(async () => (await older.count()) === 0, { what: 'the last chat gone' });
  await waitFor(async () => (await focused()) === '＋ New chat', { what: 'the focus on "New chat"' });
  assert.equal(await ringShown(page.locator('.newchat')), true);
  assert.equal(await heading.textContent(), 'New chat');

  // A delete the server refuses says why, as the library's does, and the open chat stays as it was.
  await varno.call('POST', '/api/chat/sessions', { title: 'kb kept', ...settings });
  await execSql(
    varno,
    "CREATE TRIGGER kept BEFORE DELETE ON chat_sessions WHEN old.title = 'kb kept' BEGIN SELECT RAISE(ABORT, 'this chat is kept'); END;",
  );
  await page.locator('.navitem[title="Dashboard"]').click();
  await page.locator('.navitem[title="Chat"]').click();
  const kept = page.locator('.sessitem', { hasText: 'kb kept' });
  await kept.locator('[role="button"]').focus();
  await page.keyboard.press('Enter');
  await waitForText(heading, 'kb kept');
  const dialogs = answerDialogs(page);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await waitFor(() => dialogs.length === 1, { what: 'the alert' });
  assert.equal(dialogs[0], 'Failed: this chat is kept');
  await waitForText(kept.locator('.sessdel'), '×');
  assert.equal(await focused(), 'Delete chat');
  assert.equal(await heading.textContent(), 'kb kept');
  assert.equal(await page.locator('.sessitem.on .sesstitle').textContent(), 'kb kept');
  assert.ok(await sessionByTitle('kb kept'));
  await execSql(varno, 'DROP TRIGGER kept;');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// One answer of the stand-in's script: `text`, then a call (id `id`) of the code tool printing six times seven.
const codeCallStep = (text, id) => [
  { content: text },
  { tool_call: { index: 0, id, name: 'code', arguments: JSON.stringify({ source: 'print(6 * 7)' }) } },
  { finish_reason: 'tool_calls' },
];

test('no stray key decides a waiting call: the card takes the lost focus with its ring, or is the next Tab stop', async () => {
  const workspace = mkdtempSync(path.join(scratch, 'keys-'));
  await runModel({
    tools: true,
    modelId: 'org/keys-model',
    script: [
      codeCallStep('Running.', 'k1'),
      [{ content: ' Forty-two.' }],
      codeCallStep('Again.', 'k2'),
      [{ content: ' Not run.' }],
      // The call comes a moment after the answer's start: the focus is moved elsewhere before it.
      [
        { content: 'Two.' },
        { sleep_ms: 1500, tool_call: { index: 0, id: 'k3', name: 'write_file', arguments: '{"path":"two.txt","content":"2"}' } },
        { finish_reason: 'tool_calls' },
      ],
      [{ content: ' Done too.' }],
      codeCallStep('Unasked.', 'k4'),
      [{ content: ' Ran.' }],
    ],
  });
  const page = await openChat();
  await waitForText(page.locator('.chathead .tag').first(), 'Tools');
  await page.locator('.toolchip', { hasText: 'Attach folder' }).focus();
  await page.keyboard.press('Enter');
  await page.keyboard.type(workspace);
  await page.keyboard.press('Enter');
  const box = page.locator('.cinput');
  const card = () => page.locator('.msg').last().locator('.toolcard');
  const approve = page.getByRole('button', { name: 'Approve', exact: true });
  const deny = page.getByRole('button', { name: 'Deny', exact: true });
  const waits = async () => {
    assert.equal(await card().locator('.fx').first().textContent(), 'codeconfirmApproveDeny');
    assert.equal(await card().locator('.tcresult').count(), 0);
  };

  // Sent with Enter, and Enter again as the card shows, again a moment later, then Space: the call still
  // waits. The card itself has the focus, named by the call, described by its warning, with the ring.
  await box.focus();
  await page.keyboard.type('Run a program that prints six times seven.');
  await page.keyboard.press('Enter');
  await approve.waitFor();
  await page.keyboard.press('Enter');
  await page.waitForTimeout(700);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Space');
  await waits();
  const group = page.getByRole('group', { name: 'code' });
  assert.equal(await focusedOn(group), true);
  assert.equal(await ringShown(group), true);
  assert.equal(
    await group.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby')).textContent),
    'Runs real code on your machine with your account’s permissions — this is not a sandbox. Approve only if you trust it.',
  );
  // Tab reaches "Approve", which a fresh Enter there presses.
  await page.keyboard.press('Tab');
  assert.equal(await focusedOn(approve), true);
  assert.equal(await ringShown(approve), true);
  await page.keyboard.press('Enter');
  await waitForText(card().locator('.tcresult'), '42\n[exit code 0]');
  await waitForText(answers(page).last(), 'Running. Forty-two.');
  // The turn's end gives the composer the focus again, and its box the ring.
  await waitFor(() => focusedOn(box), { what: 'the composer focused after the turn' });
  assert.equal(await ringShown(page.locator('.cbox')), true);

  // Enter held down from the send on: its repeats decide nothing. From the card Tab goes on to "Approve",
  // then "Deny"; Enter there declines.
  await page.keyboard.type('Once more.');
  await page.keyboard.down('Enter');
  await waitFor(
    async () => {
      await page.keyboard.down('Enter');
      return (await approve.count()) > 0;
    },
    { what: 'the card while Enter is held' },
  );
  for (let i = 0; i < 5; i++) await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  await waits();
  assert.equal(await focusedOn(card()), true);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focusedOn(deny), true);
  await page.keyboard.press('Enter');
  await waitForText(answers(page).last(), 'Again. Not run.');
  assert.equal(await card().locator('.tcresult.err').textContent(), 'user declined to run this tool');

  // With the focus on a control of the user's (the open chat's entry), the card leaves it there and is
  // the next stop of Tab. Decided while the card holds the focus (as a screen reader presses a button),
  // the card gives it up, and the turn's end gives it to the composer.
  await waitFor(() => box.isEnabled(), { what: 'the turn to end' });
  await box.focus();
  await page.keyboard.type('two');
  await page.keyboard.press('Enter');
  const entry = page.locator('.sessitem.on [role="button"]');
  await entry.focus();
  await approve.waitFor();
  assert.equal(await focusedOn(entry), true);
  await page.keyboard.press('Tab');
  assert.equal(await focusedOn(card()), true);
  assert.equal(await ringShown(card()), true);
  await approve.evaluate((button) => button.click());
  await waitForText(answers(page).last(), 'Two. Done too.');
  assert.equal(readFileSync(path.join(workspace, 'two.txt'), 'utf8'), '2');
  await waitFor(() => focusedOn(box), { what: 'the composer focused after the turn' });

  // Auto-approve on: the same keys, and the call runs without waiting for anyone.
  await waitFor(() => box.isEnabled(), { what: 'the turn to end' });
  await page.locator('.toolchip', { hasText: 'Auto-approve' }).click();
  const said = await recordAnnouncements(page);
  await box.focus();
  await page.keyboard.type('Run it unasked.');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await waitForText(answers(page).last(), 'Unasked. Ran.');
  assert.equal(await card().locator('.fx').first().textContent(), 'codeok');
  assert.equal(await card().locator('.tcresult').textContent(), '42\n[exit code 0]');
  assert.deepEqual((await said()).filter((t) => t.startsWith('code:')), []);

  // Detached, the folder's field and its "✕" go: "Attach folder", in their place, has the focus.
  await waitFor(() => box.isEnabled(), { what: 'the turn to end' });
  await page.getByRole('button', { name: 'Detach folder — files go back to this chat’s workspace' }).focus();
  await page.keyboard.press('Enter');
  await waitFor(async () => (await focusedName(page)) === ' Attach folder', { what: 'the focus on "Attach folder"' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a model without tool support streams straight from the inference server', async () => {
  await runModel({
    tools: false,
    modelId: 'org/plain-model',
    script: [
      [
        { content: 'Hel' },
        { raw: 'data: {"choices":[{"delta":{"con' },
        { raw: 'tent":"lo"}}]}\n\n' },
        { raw: 'data: not json\n\n' },
        { raw: ': keep-alive\n\n' },
        { content: ' wörld', finish_reason: 'stop' },
      ],
      { status: 500, body: 'boom' },
    ],
  });
  const page = await openChat();
  const head = page.locator('.chathead');
  await waitForText(head.locator('.tag').first(), 'No tools');
  assert.equal(await page.locator('.toolbar').count(), 0);
  // The header's live dot is out of the row's flow, where the flow would put it: 12 px after the history
  // toggle and 12 px before the title.
  assert.deepEqual(await liveDotPlace(head.locator('.livedot')), { position: 'absolute', before: 12, after: 12, offCentre: 0 });

  await waitForText(page.locator('.statline'), /^gen 0 tok\/seval 0 tok\/s/);
  await send(page, 'hi there');
  await waitForText(answers(page).last(), 'Hello wörld');
  // The rates of the answer, from the figures of the server's last chunk, in the status line and the
  // live-inference box.
  await waitForText(page.locator('.statline'), new RegExp(`^${RATES}`));
  await page.locator('.sidetgl[title="Parameters panel"]').click();
  assert.deepEqual(await page.locator('.livestat .lsval').allTextContents(), [
    '125.0 tok/s',
    '2400.0 tok/s',
    '3.0 GB',
    '38%',
  ]);
  const [first] = chatRequests();
  assert.deepEqual(Object.keys(first.body), ['messages', 'temperature', 'top_p', 'max_tokens', 'stream']);
  assert.deepEqual(first.body, {
    messages: [
      { role: 'system', content: DEFAULT_SYSTEM_PROMPT },
      { role: 'user', content: 'hi there' },
    ],
    temperature: 0.7,
    top_p: 0.95,
    max_tokens: 2048,
    stream: true,
  });
  const chat = await sessionByTitle('hi there');
  const stored = await waitFor(async () => {
    const d = await sessionDetail(chat.id);
    return d.messages.length === 2 ? d : null;
  });
  assert.deepEqual(
    stored.messages.map((m) => [m.role, m.content, m.tools]),
    [
      ['user', 'hi there', null],
      ['assistant', 'Hello wörld', null],
    ],
  );

  // A failed answer shows its status on a line of its own and stores nothing for the assistant.
  await send(page, 'again');
  await waitForText(answers(page).last(), '\nError: HTTP 500');
  assert.equal((await sessionDetail(chat.id)).messages.length, 3);

  // The next turn's history holds the error line as shown.
  await send(page, 'third');
  await waitForText(answers(page).last(), 'Hello from the stand-in.');
  assert.deepEqual(chatRequests()[2].body.messages.slice(1), [
    { role: 'user', content: 'hi there' },
    { role: 'assistant', content: 'Hello wörld' },
    { role: 'user', content: 'again' },
    { role: 'assistant', content: '\nError: HTTP 500' },
    { role: 'user', content: 'third' },
  ]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an answer that breaks off stays shown with its error and is not stored', async () => {
  await runModel({
    tools: false,
    modelId: 'org/plain-model',
    script: [
      // The body ends before the server ended the answer: no finish reason, no "[DONE]".
      { chunks: [{ content: 'Half an' }, { content: ' answer' }], done: false },
      // The connection drops in the middle of the body.
      { chunks: [{ content: 'Cut' }, { content: ' off', sleep_ms: 50 }], abort: true },
    ],
  });
  const page = await openChat();
  await waitForText(page.locator('.chathead .tag').first(), 'No tools');
  await send(page, 'first');
  await waitForText(answers(page).last(), 'Half an answer\nError: the answer ended before the inference server finished it');
  await send(page, 'second');
  // What arrived before the break stays shown (a reset may lose the last piece on its way).
  await waitForText(answers(page).last(), /^Cut( off)?\nError: \S/);
  const chat = await sessionByTitle('first');
  assert.deepEqual(
    (await sessionDetail(chat.id)).messages.map((m) => [m.role, m.content]),
    [
      ['user', 'first'],
      ['user', 'second'],
    ],
  );
  // Without an answer's figures the rates stay as they were.
  assert.match(await page.locator('.statline').textContent(), /^gen 0 tok\/seval 0 tok\/s/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('with no model running the composer is closed', async () => {
  await varno.call('POST', '/api/runtime/stop');
  const page = await openChat();
  const head = page.locator('.chathead');
  await waitFor(async () => (await head.textContent()).includes('no model loaded'), { what: 'the runtime to stop' });
  assert.equal(await head.locator('.tag').count(), 1);
  assert.equal(await head.locator('.tag').textContent(), 'Local history');
  assert.equal(await head.locator('.livedot').getAttribute('class'), 'livedot off');
  assert.equal(await page.locator('.cinput').isDisabled(), true);
  assert.equal(await page.locator('.cinput').getAttribute('placeholder'), 'Load a model from the Library to send messages');
  assert.equal(await page.locator('button', { hasText: 'Send ↵' }).isDisabled(), true);
  assert.equal(
    await page.locator('.chatscroll').textContent(),
    'Open a past chat from the left, or load a model to start a new one.',
  );
  await page.context().close();
});

// ---- the page's pure parts, run in Node from their sources ----

test('relative times, stored tool lists, folder names and the notice of an answer', async () => {
  const model = await importModule('src/views/chat/chatModel.ts');
  const now = Date.UTC(2025, 5, 15, 12, 0, 0);
  const ago = (s) => model.formatRelativeTime(new Date(now - s * 1000).toISOString(), now);
  const times = [
    [59, 'just now'],
    [60, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86399, '23h ago'],
    [86400, '1d ago'],
    [604799, '6d ago'],
    [-30, 'just now'],
  ];
  for (const [s, want] of times) assert.equal(ago(s), want, `${s} s ago`);
  assert.equal(ago(604800), new Date(now - 604800 * 1000).toLocaleDateString());

  for (const text of [null, '', '[]', '{"callId":"x"}', 'not json', '"text"']) {
    assert.equal(model.parseToolEntries(text), undefined, `tools ${text}`);
  }
  assert.deepEqual(model.parseToolEntries('[{"callId":"c","name":"code","status":"confirm"}]'), [
    { callId: 'c', name: 'code', status: 'confirm' },
  ]);

  const leaves = [
    ['C:\\work\\proj\\', 'proj'],
    ['\\', ''],
    ['/srv/a/b', 'b'],
    ['rel', 'rel'],
  ];
  for (const [ws, want] of leaves) assert.equal(model.workspaceLeaf(ws), want, ws);

  // Rates from the server's figures: tokens over milliseconds; what is no measurement reads "0".
  const rates = [
    [{ prompt_n: 14, prompt_ms: 7, predicted_n: 128, predicted_ms: 1600 }, { gen: '80.0', eval: '2000.0' }],
    [{ prompt_n: 3, prompt_ms: 0, predicted_n: 0, predicted_ms: 12 }, { gen: '0', eval: '0' }],
    [{ prompt_n: '3', prompt_ms: 1, predicted_ms: 5 }, { gen: '0', eval: '0' }],
    [null, undefined],
    [[1, 2], undefined],
    [7, undefined],
  ];
  for (const [timings, want] of rates) assert.deepEqual(model.ratesOf(timings), want, JSON.stringify(timings));

  // What the live region says of an answer's end: its first twelve words, the rest cut.
  const ended = (content) => model.answerNotice([{ role: 'user', content: 'q' }, { role: 'assistant', content }]);
  const notices = [
    ['', 'Answer ready'],
    ['  \n ', 'Answer ready'],
    ['\nError: HTTP 500', 'Answer ready: Error: HTTP 500'],
    ['one two three four five six seven eight nine ten eleven twelve', 'Answer ready: one two three four five six seven eight nine ten eleven twelve'],
    ['a b c d e f g h i j k l m', 'Answer ready: a b c d e f g h i j k l…'],
  ];
  for (const [content, want] of notices) assert.equal(ended(content), want, JSON.stringify(content));

  assert.equal(model.titleFromInput(`  ${'x'.repeat(60)}  `), 'x'.repeat(48));
  assert.equal(model.turnMessage('  as typed ', []), '  as typed ');
});

test('settings changes: one call sets several fields, and a change of nothing keeps the settings', async () => {
  const model = await importModule('src/views/chat/chatModel.ts');
  const start = model.DEFAULT_CHAT_SETTINGS;
  // The same object back means no new save is scheduled.
  assert.equal(model.applySettingsChange(start, {}), start);
  assert.equal(model.applySettingsChange(start, { autoApprove: false, workspace: '' }), start);
  assert.equal(model.applySettingsChange(start, { topP: undefined }), start);
  const moved = model.applySettingsChange(start, { workspace: '/srv/p', autoApprove: false });
  assert.deepEqual(moved, { ...start, workspace: '/srv/p' });
  const toggled = model.applySettingsChange(moved, (s) => ({ webEnabled: !s.webEnabled }));
  assert.deepEqual(toggled, { ...moved, webEnabled: true });
  assert.deepEqual(model.applySettingsChange(toggled, { temperature: 0.2, topP: undefined }), { ...toggled, temperature: 0.2 });
  assert.deepEqual(start, {
    systemPrompt: model.DEFAULT_SYSTEM_PROMPT, temperature: 0.7, topP: 0.95, maxTokens: 2048,
    workspace: '', webEnabled: false, autoApprove: false,
  }, 'the defaults are never changed in place');

  const stored = { id: 's', title: 't', systemPrompt: null, temperature: 0.1, topP: 0.5, maxTokens: 64, workspace: null, webEnabled: true, autoApprove: true };
  assert.deepEqual(model.sessionSettings(stored), {
    systemPrompt: model.DEFAULT_SYSTEM_PROMPT, temperature: 0.1, topP: 0.5, maxTokens: 64,
    workspace: '', webEnabled: true, autoApprove: true,
  });
});

/** A response whose body arrives in the given pieces (text or bytes). */
function chunked(pieces, status = 200) {
  const enc = new TextEncoder();
  const body = new ReadableStream({
    start(controller) {
      for (const p of pieces) controller.enqueue(typeof p === 'string' ? enc.encode(p) : p);
      controller.close();
    },
  });
  return new Response(body, { status });
}

test('the stream reader and the agent events', async () => {
  const lines = await importModule('src/views/chat/eventLines.ts');
  const agent = await importModule('src/views/chat/agentStream.ts');

  // Lines split over chunks, a character split between chunks, CR LF ends, comments, and a last line
  // without its line end.
  const seen = [];
  const euro = new TextEncoder().encode('data: €\n');
  await lines.readDataLines(
    chunked(['data: one\r\n', ':\n\nevent: x\nda', 'ta:  two  \n', euro.slice(0, 7), euro.slice(7), 'data:\n', 'data: last']),
    (p) => seen.push(p),
  );
  assert.deepEqual(seen, ['one', 'two', '€', 'last']);
  await assert.rejects(lines.readDataLines(chunked([], 502), () => {}), { message: 'HTTP 502' });

  const run = async (events) => {
    const realFetch = globalThis.fetch;
    globalThis.fetch = async () => chunked(events.map((e) => `data: ${typeof e === 'string' ? e : JSON.stringify(e)}\n\n`));
    const shown = [];
    try {
      const settings = { systemPrompt: '', temperature: 0.7, topP: 0.95, maxTokens: 64, workspace: '', webEnabled: false, autoApprove: false };
      const result = await agent.streamAgentTurn('m', [], null, settings, {
        text: (t) => shown.push(t),
        tool: () => {},
      });
      return { ...result, shown };
    } finally {
      globalThis.fetch = realFetch;
    }
  };
  const cases = [
    [[{ type: 'token', text: 'Hel' }, { type: 'token', text: 'lo' }, { type: 'error', message: 'boom' }], 'Hello\nError: boom'],
    [[{ type: 'error', message: 'no model is loaded' }], 'Error: no model is loaded'],
    [[{ type: 'error' }], 'Error: unknown'],
    [[{ type: 'done' }, 'not json', { type: 'token', text: 'after done' }, { type: 'token' }], 'after done'],
  ];
  for (const [events, want] of cases) assert.equal((await run(events)).text, want, JSON.stringify(events));

  // A result for a call never announced adds an entry without arguments; later patches keep what
  // they do not name.
  const { tools } = await run([
    { type: 'tool_result', callId: 'a', name: 'read_file', ok: false, result: 'nope' },
    { type: 'tool_call', callId: 'b', name: 'code', args: { src: '1' } },
    { type: 'confirm', callId: 'b', name: 'code', args: { src: '1' } },
    { type: 'tool_result', callId: 'b', name: 'code', ok: true, result: '1' },
  ]);
  assert.deepEqual(tools, [
    { callId: 'a', name: 'read_file', args: undefined, status: 'error', result: 'nope' },
    { callId: 'b', name: 'code', args: { src: '1' }, status: 'ok', result: '1' },
  ]);
  const model = await importModule('src/views/chat/chatModel.ts');
  assert.equal(
    model.toolsText(tools),
    '[{"callId":"a","name":"read_file","status":"error","result":"nope"},{"callId":"b","name":"code","args":{"src":"1"},"status":"ok","result":"1"}]',
  );
});

// The chat state's fixtures: a running turn with two tool calls, its end, and a chat opened after it.
const TURN = [
  { type: 'inputChanged', text: 'hi' },
  { type: 'turnStarted', message: 'hi' },
  { type: 'answerText', text: 'Hel' },
  { type: 'toolPatched', callId: 'c1', patch: { name: 'code', args: { src: '1' }, status: 'confirm' } },
  { type: 'toolPatched', callId: 'c2', patch: { name: 'read_file', status: 'running' } },
  { type: 'answerText', text: 'Hello' },
];
const TURN_END = [
  { type: 'answerFailed', line: '\nError: boom' },
  { type: 'answerTimed', timings: { predicted_n: 10, predicted_ms: 100 } },
  { type: 'turnEnded' },
];
const OPENING = [
  { type: 'sessionsLoaded', sessions: [{ id: 's1', title: 'Old' }] },
  { type: 'paramsToggled' },
  { type: 'deleteMarked', id: 's1' },
  { type: 'fileStaged', name: 'a.txt' },
  {
    type: 'sessionOpened',
    session: {
      id: 's1', title: 'Old', systemPrompt: null, temperature: 0.1, topP: 0.5, maxTokens: 64, workspace: null,
      webEnabled: true, autoApprove: false,
      messages: [{ role: 'assistant', content: 'x', reasoning: null, tools: '[{"callId":"k","status":"ok"}]' }],
    },
  },
  { type: 'titleEditStarted' },
];

let chatStateModule;
async function chatStates() {
  chatStateModule ??= importModule('src/views/chat/chatState.ts');
  const { chatReducer, INITIAL_CHAT_STATE: start } = await chatStateModule;
  const run = (actions, from = start) => actions.reduce(chatReducer, from);
  const running = run(TURN);
  const ended = run(TURN_END, running);
  return { chatReducer, run, start, running, ended, opened: run(OPENING, ended) };
}

test('the chat state: a turn streams into its answer and ends with its figures', async () => {
  const { running, ended } = await chatStates();
  assert.deepEqual([running.busy, running.input], [true, '']);
  assert.deepEqual(running.messages, [
    { role: 'user', content: 'hi' },
    {
      role: 'assistant',
      content: 'Hello',
      tools: [
        { callId: 'c1', name: 'code', args: { src: '1' }, status: 'confirm', result: undefined },
        { callId: 'c2', name: 'read_file', args: undefined, status: 'running', result: undefined },
      ],
    },
  ]);
  assert.equal(ended.messages[1].content, 'Hello\nError: boom');
  assert.deepEqual([ended.busy, ended.rates], [false, { gen: '100.0', eval: '0' }]);
});

test('the chat state: a decision changes its own card, in whichever message it stands', async () => {
  const { run, running } = await chatStates();
  // A later turn's cards stay as they are.
  const second = [
    { type: 'turnStarted', message: 'again' },
    { type: 'toolPatched', callId: 'c3', patch: { name: 'code', status: 'confirm' } },
  ];
  const later = run([...second, { type: 'toolDecided', callId: 'c1', approved: false }], running);
  assert.deepEqual(later.messages[1].tools[0], {
    callId: 'c1', name: 'code', args: { src: '1' }, status: 'error', result: 'declined',
  });
  assert.deepEqual(later.messages[3], run(second, running).messages[3]);
  const approved = run([{ type: 'toolDecided', callId: 'c1', approved: true }], running);
  assert.deepEqual(approved.messages[1].tools.map((t) => [t.status, t.result]), [['running', undefined], ['running', undefined]]);
});

test('the chat state: an opened chat replaces conversation and settings; a new chat brings the defaults back', async () => {
  const { run, start, ended, opened } = await chatStates();
  const { activeSession, title, editingTitle, staged, input } = opened;
  assert.deepEqual([activeSession, title, editingTitle, staged, input], ['s1', 'Old', true, [], '']);
  assert.deepEqual(opened.settings, { ...start.settings, temperature: 0.1, topP: 0.5, maxTokens: 64, webEnabled: true });
  assert.deepEqual(opened.messages, [
    { role: 'assistant', content: 'x', reasoning: undefined, tools: [{ callId: 'k', status: 'ok' }] },
  ]);
  // The list, the panels, the figures and the marked delete are kept.
  assert.deepEqual(run([{ type: 'newChat' }], opened), {
    ...start, sessions: opened.sessions, paramsOpen: true, pendingDelete: 's1', rates: ended.rates,
  });
  assert.equal(run([{ type: 'titleEditEnded', title: 'New name' }], opened).title, 'New name');
  assert.equal(run([{ type: 'titleEditEnded' }], opened).title, 'Old');
});

test('the chat state: staged files', async () => {
  const { run } = await chatStates();
  const files = run([
    { type: 'fileStaged', name: 'a.txt' },
    { type: 'fileStaged', name: 'b.txt' },
    { type: 'fileStaged', name: 'c.txt' },
    { type: 'fileUnstaged', index: 1 },
  ]);
  assert.deepEqual(files.staged, [{ name: 'a.txt' }, { name: 'c.txt' }]);
  assert.deepEqual(run([{ type: 'attachmentsSent' }], files).staged, []);
});

test('the chat state: what changes nothing hands back the same state', async () => {
  const { chatReducer, run, start, running, ended, opened } = await chatStates();
  // So nothing is drawn or saved for it.
  const cases = [
    ['a new chat while a turn runs', running, { type: 'newChat' }],
    ['settings set to what they are', opened, { type: 'settingsChanged', change: { webEnabled: true, workspace: '' } }],
    ['an answer without figures', ended, { type: 'answerTimed', timings: null }],
    ['a decision for a call not shown', running, { type: 'toolDecided', callId: 'gone', approved: true }],
  ];
  for (const [what, from, action] of cases) assert.equal(chatReducer(from, action), from, what);
  assert.equal(run([{ type: 'newChat' }]).settings, start.settings, 'a new chat from the defaults keeps their object');
});
