<?php
$name = isset($_GET['name']) ? $_GET['name'] : 'world';
echo '<p>Hello, ' . htmlspecialchars($name) . '!</p>';
