<?php
// 1 GiB of output, 1 MiB at a time, never flushed.
$block = str_repeat('x', 1 << 20);
for ($i = 0; $i < 1024; $i++) {
    echo $block;
}
