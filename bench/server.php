<?php
$names = ['REQUEST_METHOD', 'QUERY_STRING', 'SCRIPT_NAME', 'SCRIPT_FILENAME',
          'REQUEST_URI', 'PHP_SELF', 'DOCUMENT_ROOT', 'SERVER_NAME', 'SERVER_PORT',
          'SERVER_ADDR', 'SERVER_PROTOCOL', 'SERVER_SOFTWARE', 'GATEWAY_INTERFACE',
          'REMOTE_ADDR', 'REMOTE_PORT', 'HTTP_HOST', 'HTTP_USER_AGENT', 'HTTP_ACCEPT',
          'HTTP_CONNECTION', 'CONTENT_LENGTH'];
$length = 0;
foreach ($names as $name) {
    $length += strlen((string)($_SERVER[$name] ?? ''));
}
setcookie('visit', (string)$length);
echo 'server ', count($names), ' ', $length;
