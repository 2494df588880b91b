<?php
// Whether the server's PHP caches compiled scripts, as the server itself answers.
$status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
echo is_array($status) && !empty($status['opcache_enabled']) ? "opcache on\n" : "opcache off\n";
