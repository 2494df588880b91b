"""Writes the framework-like page bench/run serves as /framework/index.php: a
front script, a PSR-4 autoloader, 120 class files (entities, repositories,
services, controllers, each behind an interface or a base class), a small
container that builds every service, a router of regular expressions and a
template. One request loads every class file, as a framework's page does.

    framework.py FOLDER
"""
import os
import sys

ENTITIES = 30  # entities, with a repository and a service each: 90 classes
CONTROLLERS = 24
# Interfaces, base classes and the rest of the kernel, below.


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def entity(n):
    return f"""<?php
declare(strict_types=1);

namespace App\\Model;

final class Entity{n} extends AbstractEntity
{{
    private string $name;
    private array $tags;

    public function __construct(int $id, string $name, array $tags = [])
    {{
        parent::__construct($id);
        $this->name = $name;
        $this->tags = $tags;
    }}

    public function name(): string
    {{
        return $this->name;
    }}

    public function tags(): array
    {{
        return $this->tags;
    }}

    public function toArray(): array
    {{
        return ['id' => $this->id(), 'name' => $this->name, 'tags' => implode(',', $this->tags)];
    }}
}}
"""


def repository(n):
    return f"""<?php
declare(strict_types=1);

namespace App\\Repository;

use App\\Model\\Entity{n};

final class Entity{n}Repository implements RepositoryInterface
{{
    private array $rows = [];

    public function __construct()
    {{
        for ($i = 1; $i <= 5; $i++) {{
            $this->rows[$i] = new Entity{n}($i, 'item {n}.' . $i, ['t' . ($i % 3), 'k{n}']);
        }}
    }}

    public function find(int $id): ?Entity{n}
    {{
        return $this->rows[$id] ?? null;
    }}

    public function all(): array
    {{
        return array_values($this->rows);
    }}
}}
"""


def service(n):
    return f"""<?php
declare(strict_types=1);

namespace App\\Service;

use App\\Repository\\Entity{n}Repository;

final class Entity{n}Service implements ServiceInterface
{{
    public function __construct(private Entity{n}Repository $repository)
    {{
    }}

    public function summary(): array
    {{
        $names = array_map(static fn ($e) => $e->name(), $this->repository->all());
        return ['service' => {n}, 'count' => count($names), 'first' => $names[0] ?? ''];
    }}
}}
"""


def controller(n):
    entity_n = n % ENTITIES + 1
    return f"""<?php
declare(strict_types=1);

namespace App\\Http;

use App\\Kernel\\Container;

final class Controller{n} extends AbstractController
{{
    public function handle(array $params): array
    {{
        $service = $this->container->get(\\App\\Service\\Entity{entity_n}Service::class);
        return ['title' => 'Page {n}', 'summary' => $service->summary(), 'params' => $params];
    }}
}}
"""


FIXED = {
    "src/Model/AbstractEntity.php": """<?php
declare(strict_types=1);

namespace App\\Model;

abstract class AbstractEntity implements \\JsonSerializable
{
    public function __construct(private int $id)
    {
    }

    public function id(): int
    {
        return $this->id;
    }

    abstract public function toArray(): array;

    public function jsonSerialize(): mixed
    {
        return $this->toArray();
    }
}
""",
    "src/Repository/RepositoryInterface.php": """<?php
declare(strict_types=1);

namespace App\\Repository;

interface RepositoryInterface
{
    public function all(): array;
}
""",
    "src/Service/ServiceInterface.php": """<?php
declare(strict_types=1);

namespace App\\Service;

interface ServiceInterface
{
    public function summary(): array;
}
""",
    "src/Http/AbstractController.php": """<?php
declare(strict_types=1);

namespace App\\Http;

use App\\Kernel\\Container;

abstract class AbstractController
{
    public function __construct(protected Container $container)
    {
    }

    abstract public function handle(array $params): array;
}
""",
    "src/Kernel/Container.php": """<?php
declare(strict_types=1);

namespace App\\Kernel;

final class Container
{
    private array $instances = [];

    public function get(string $class): object
    {
        if (!isset($this->instances[$class])) {
            $this->instances[$class] = $this->build($class);
        }
        return $this->instances[$class];
    }

    private function build(string $class): object
    {
        $constructor = (new \\ReflectionClass($class))->getConstructor();
        if ($constructor === null) {
            return new $class();
        }
        $arguments = [];
        foreach ($constructor->getParameters() as $parameter) {
            $type = $parameter->getType();
            $arguments[] = $type instanceof \\ReflectionNamedType && $type->getName() === self::class
                ? $this
                : $this->get($type->getName());
        }
        return new $class(...$arguments);
    }
}
""",
    "src/Kernel/Router.php": """<?php
declare(strict_types=1);

namespace App\\Kernel;

final class Router
{
    private array $routes = [];

    public function add(string $pattern, string $controller): void
    {
        $this->routes[] = ['#^' . preg_replace('#\\{(\\w+)\\}#', '(?P<$1>[^/]+)', $pattern) . '$#', $controller];
    }

    public function match(string $path): array
    {
        foreach ($this->routes as [$regex, $controller]) {
            if (preg_match($regex, $path, $m)) {
                return [$controller, array_filter($m, 'is_string', ARRAY_FILTER_USE_KEY)];
            }
        }
        return [null, []];
    }
}
""",
    "src/Kernel/View.php": """<?php
declare(strict_types=1);

namespace App\\Kernel;

final class View
{
    public function __construct(private string $folder)
    {
    }

    public function render(string $template, array $data): string
    {
        $e = static fn ($text) => htmlspecialchars((string) $text, ENT_QUOTES, 'UTF-8');
        extract($data);
        ob_start();
        include $this->folder . '/' . $template . '.php';
        return (string) ob_get_clean();
    }
}
""",
    "templates/page.php": """<!DOCTYPE html>
<html><head><title><?= $e($title) ?></title></head>
<body>
<h1><?= $e($title) ?></h1>
<ul>
<?php foreach ($summaries as $summary): ?>
  <li>service <?= $e($summary['service']) ?>: <?= $e($summary['count']) ?> items, first <?= $e($summary['first']) ?></li>
<?php endforeach ?>
</ul>
<p>framework page, <?= $e($classes) ?> classes</p>
</body></html>
""",
    "autoload.php": """<?php
declare(strict_types=1);

spl_autoload_register(static function (string $class): void {
    if (strncmp($class, 'App\\\\', 4) !== 0) {
        return;
    }
    $file = __DIR__ . '/src/' . str_replace('\\\\', '/', substr($class, 4)) . '.php';
    if (is_file($file)) {
        require $file;
    }
});
""",
}


def kernel():
    routes = "\n".join(f"        $router->add('/page/{n}/{{id}}', \\App\\Http\\Controller{n}::class);"
                       for n in range(1, CONTROLLERS + 1))
    return f"""<?php
declare(strict_types=1);

namespace App\\Kernel;

final class Kernel
{{
    public function handle(string $path): string
    {{
        $container = new Container();
        $router = new Router();
{routes}
        [$controller, $params] = $router->match($path);
        if ($controller === null) {{
            [$controller, $params] = [\\App\\Http\\Controller1::class, ['id' => '1']];
        }}
        $page = $container->get($controller)->handle($params);
        $summaries = [];
        for ($n = 1; $n <= {ENTITIES}; $n++) {{
            $summaries[] = $container->get('App\\\\Service\\\\Entity' . $n . 'Service')->summary();
        }}
        for ($n = 1; $n <= {CONTROLLERS}; $n++) {{
            $container->get('App\\\\Http\\\\Controller' . $n);
        }}
        $classes = count(array_filter(get_declared_classes(), static fn ($c) => str_starts_with($c, 'App\\\\')))
            + count(array_filter(get_declared_interfaces(), static fn ($c) => str_starts_with($c, 'App\\\\')));
        return (new View(dirname(__DIR__, 2) . '/templates'))->render('page', [
            'title' => $page['title'],
            'summaries' => $summaries,
            'classes' => $classes,
        ]);
    }}
}}
"""


FRONT = """<?php
declare(strict_types=1);

require __DIR__ . '/autoload.php';

$path = $_GET['path'] ?? '/page/7/42';
echo (new App\\Kernel\\Kernel())->handle($path);
"""


def main():
    folder = sys.argv[1]
    for name, text in FIXED.items():
        write(folder, name, text)
    for n in range(1, ENTITIES + 1):
        write(folder, f"src/Model/Entity{n}.php", entity(n))
        write(folder, f"src/Repository/Entity{n}Repository.php", repository(n))
        write(folder, f"src/Service/Entity{n}Service.php", service(n))
    for n in range(1, CONTROLLERS + 1):
        write(folder, f"src/Http/Controller{n}.php", controller(n))
    write(folder, "src/Kernel/Kernel.php", kernel())
    write(folder, "index.php", FRONT)


if __name__ == "__main__":
    main()
