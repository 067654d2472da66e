'use strict';

// Which profile the keyboard applies: the one the application in front
// chooses through the ordered rules (follow), or the one the user pinned.
// The live call tells what is in front and which rule chose (docs/settings-api.md).

const maxRules = 64;
// The rules as the page edits them; saved whole after every change.
let editedRules = null;

function followState(state) {
  return state && state.focus && typeof state.focus === 'object' ? state.focus : null;
}

function configRules() {
  const config = settings.config || {};
  return Array.isArray(config.profile_rules) ? config.profile_rules : [];
}

// How the application in front is named on the page: the desktop's name,
// else its class, else its id.
function appName(app) {
  if (!app) return '';
  return textOf(app.name) || textOf(app.wm_class) || textOf(app.app_id) || textOf(app.instance);
}

function renderFollow(state) {
  const focus = followState(state);
  const config = settings.config || {};
  const mode = config.profile_mode === 'pin' ? 'pin' : 'follow';
  const select = $('profile-mode');
  if (document.activeElement !== select) select.value = mode;

  const app = focus && focus.app && typeof focus.app === 'object' ? focus.app : null;
  const name = appName(app);
  const title = app ? textOf(app.title) : '';
  $('focus-app').textContent = name ? name + (title ? ' — ' + title : '') : '—';
  $('focus-app').title = app && textOf(app.app_id) ? '应用 ID：' + app.app_id : '';

  let choice = '';
  if (focus && !focus.following) {
    choice = textOf(focus.reason) || '这个会话不能跟随当前应用。';
  } else if (mode === 'pin') {
    choice = '已固定为' + profileName(textOf(config.pinned_profile) || 'office') + '，不跟随当前应用。';
  } else if (focus && focus.following && !app) {
    choice = '还没有其他应用到过前台，暂用' + profileName(textOf(focus.profile) || 'office') + '。';
  } else if (focus && focus.followed) {
    const rules = configRules();
    const index = Number.isInteger(focus.rule) ? focus.rule : -1;
    choice = index >= 0 && index < rules.length
      ? '第 ' + (index + 1) + ' 条规则（' + textOf(rules[index].app) + '）选择了' + profileName(textOf(focus.profile))
      : '没有规则匹配，使用' + profileName(textOf(focus.profile));
  }
  $('focus-choice').textContent = choice;
  $('focus-add-rule').hidden = !name || !(app.app_id || app.wm_class || app.instance);
  renderRules();
}

function profileOptions(selected) {
  const select = document.createElement('select');
  for (const profile of catalog.profiles) {
    const option = document.createElement('option');
    option.value = profile.id;
    option.textContent = profile.name;
    select.append(option);
  }
  select.value = selected;
  return select;
}

function button(text, label, handler) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.setAttribute('aria-label', label);
  b.addEventListener('click', () => {
    const result = handler();
    if (result && typeof result.catch === 'function') result.catch(showError);
  });
  return b;
}

function renderRules() {
  const body = $('rules-body');
  // A rule being typed into keeps its row: the table is built anew only
  // when the stored rules changed and nothing in it has the focus.
  if (body.contains(document.activeElement)) return;
  const rules = configRules();
  const shown = JSON.stringify(rules);
  if (body.dataset.shown === shown) return;
  body.dataset.shown = shown;
  editedRules = rules.map((rule) => ({ app: textOf(rule.app), title: textOf(rule.title), profile: textOf(rule.profile) }));
  buildRuleRows();
}

function buildRuleRows() {
  const body = $('rules-body');
  body.replaceChildren();
  editedRules.forEach((rule, index) => body.append(ruleRow(rule, index)));
  $('rules-add').disabled = editedRules.length >= maxRules;
}

function ruleRow(rule, index) {
  const row = document.createElement('tr');
  const number = index + 1;
  const app = document.createElement('input');
  app.value = rule.app;
  app.maxLength = 200;
  app.required = true;
  app.setAttribute('aria-label', '第 ' + number + ' 条规则的应用');
  app.addEventListener('change', () => {
    rule.app = app.value.trim();
    if (rule.app) saveRules().catch(showError);
  });
  const title = document.createElement('input');
  title.value = rule.title;
  title.maxLength = 200;
  title.setAttribute('aria-label', '第 ' + number + ' 条规则的窗口标题');
  title.addEventListener('change', () => {
    rule.title = title.value;
    saveRules().catch(showError);
  });
  const profile = profileOptions(rule.profile);
  profile.setAttribute('aria-label', '第 ' + number + ' 条规则的配置');
  profile.addEventListener('change', () => {
    rule.profile = profile.value;
    saveRules().catch(showError);
  });
  const actions = document.createElement('td');
  actions.className = 'rule-actions';
  actions.append(
    button('↑', '第 ' + number + ' 条规则上移', () => moveRule(index, -1)),
    button('↓', '第 ' + number + ' 条规则下移', () => moveRule(index, 1)),
    button('删除', '删除第 ' + number + ' 条规则', () => removeRule(index)));
  for (const cell of [app, title, profile]) {
    const td = document.createElement('td');
    td.append(cell);
    row.append(td);
  }
  row.append(actions);
  return row;
}

async function saveRules() {
  const rules = editedRules.filter((rule) => rule.app);
  try {
    await api('profile-rules', { rules: rules });
    $('rules-status').textContent = '规则已保存。';
  } catch (error) {
    $('rules-status').textContent = '未能保存规则：' + errorText(error);
  }
  // The focus is still in the table: build it from what is stored now.
  $('rules-body').dataset.shown = '';
  const focused = document.activeElement;
  if ($('rules-body').contains(focused)) focused.blur();
  renderRules();
  await refreshLive();
}

async function moveRule(index, by) {
  const to = index + by;
  if (to < 0 || to >= editedRules.length) return;
  const [rule] = editedRules.splice(index, 1);
  editedRules.splice(to, 0, rule);
  await saveRules();
  const buttons = $('rules-body').rows[to] && $('rules-body').rows[to].querySelectorAll('button');
  if (buttons && buttons.length) buttons[by < 0 ? 0 : 1].focus();
}

async function removeRule(index) {
  editedRules.splice(index, 1);
  await saveRules();
}

// The application in front as a new first rule, so it wins over the
// defaults for that application; its profile is chosen next.
async function addRule(app) {
  if (editedRules.length >= maxRules) return;
  const profile = $('live-profile').value || 'office';
  editedRules.unshift({ app: app, title: '', profile: profile });
  await saveRules();
  $('live-details').open = true;
  const first = $('rules-body').rows[0];
  if (first) first.querySelector('select').focus();
}

// An empty row at the end: it is saved once its application is filled in.
function addEmptyRule() {
  if (editedRules.length >= maxRules) return;
  editedRules.push({ app: '', title: '', profile: $('live-profile').value || 'office' });
  buildRuleRows();
  $('live-details').open = true;
  const last = $('rules-body').rows[editedRules.length - 1];
  if (last) last.querySelector('input').focus();
}

async function addFocusedApp() {
  const focus = followState(liveState);
  const app = focus && focus.app;
  const name = app && (textOf(app.app_id) || textOf(app.wm_class) || textOf(app.instance));
  if (name) await addRule(name);
}

async function changeMode() {
  const mode = $('profile-mode').value;
  try {
    await api('profile-mode', { mode: mode });
  } catch (error) {
    $('live-summary').textContent = '未能更改配置方式：' + errorText(error);
  }
  renderLive();
  await refreshLive();
}

on('profile-mode', 'change', changeMode);
on('focus-add-rule', 'click', addFocusedApp);
on('rules-add', 'click', addEmptyRule);
