<?php
// A 30 s page: before each line (every 100 ms, flushed through PHP's own
// buffer and the server's) the time goes into the file ?mark names, so the
// last time written tells when the script stopped.
$mark = $_GET['mark'];
for ($i = 0; $i < 300; $i++) {
    file_put_contents($mark, sprintf('%.3f', microtime(true)));
    echo str_repeat('.', 63), "\n";
    if (ob_get_level() > 0) ob_flush();
    flush();
    usleep(100000);
}
