// The realm's sign-in page: a plain form, no scripts, no outside resources.
const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => escapes[c]);

export function renderLogin({ action, abort, username = '', failed = false }) {
  const message = failed ? '<p class="error">用户名或密码错误 (wrong user name or password)</p>' : '';
  return `<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>登录 employees</title>
<style>
body{font-family:sans-serif;background:#f4f5f7;margin:0}
main{width:320px;margin:80px auto;padding:24px 32px;background:#fff;border-radius:6px;box-shadow:0 1px 4px rgba(0,0,0,.2)}
label,input,button{display:block;width:100%;box-sizing:border-box}
input{margin:4px 0 14px;padding:8px;font-size:15px}
button{padding:9px;font-size:15px;background:#2563eb;color:#fff;border:0;border-radius:4px}
.error{color:#b91c1c}
a{display:block;margin-top:12px;text-align:center;color:#555}
</style>
</head>
<body>
<main>
<h1>employees</h1>
${message}
<form method="post" action="${escapeHtml(action)}">
<label for="username">用户名</label>
<input id="username" name="username" autocomplete="username" autofocus value="${escapeHtml(username)}">
<label for="password">密码</label>
<input id="password" name="password" type="password" autocomplete="current-password">
<button type="submit">登录</button>
</form>
<a href="${escapeHtml(abort)}">取消</a>
</main>
</body>
</html>
`;
}
