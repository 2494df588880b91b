<?php
// A PHP page run inside larkspire: a form, a cookie and a few server values.
$name = trim($_POST['name'] ?? $_GET['name'] ?? '');
$visits = (int) ($_COOKIE['visits'] ?? 0) + 1;
setcookie('visits', (string) $visits, ['path' => '/']);
$esc = fn($s) => htmlspecialchars((string) $s, ENT_QUOTES);
?>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>larkspire: PHP</title>
</head>
<body>
<h1><?= $name === '' ? 'Hello from PHP' : 'Hello, ' . $esc($name) ?></h1>
<p>PHP <?= PHP_VERSION ?><?= PHP_ZTS ? ' (thread-safe)' : '' ?>, run by
<?= $esc($_SERVER['SERVER_SOFTWARE'] ?? '') ?> on port <?= $esc($_SERVER['SERVER_PORT'] ?? '') ?>.</p>
<p>This browser has asked for this page <?= $visits ?> time<?= $visits === 1 ? '' : 's' ?>.</p>
<form method="post" action="hello.php">
<label>Your name: <input name="name" value="<?= $esc($name) ?>"></label>
<button type="submit">Send</button>
</form>
<table>
<?php foreach (['REQUEST_METHOD', 'SCRIPT_NAME', 'QUERY_STRING', 'REMOTE_ADDR', 'HTTP_USER_AGENT'] as $key): ?>
<tr><th><?= $key ?></th><td><?= $esc($_SERVER[$key] ?? '') ?></td></tr>
<?php endforeach; ?>
</table>
<p><a href="./">Back to the start page</a></p>
</body>
</html>
