"""Lists the test cases of a unittest file without running or importing it (the end-to-end test
files read their environment and the built sample at import): one "Class test_name" line per
test method, either defined in the class or assigned to it from another class."""

import ast
import sys


def cases(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), filename=path)
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        for item in node.body:
            names = []
            if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                names = [item.name]
            elif isinstance(item, ast.Assign):
                names = [t.id for t in item.targets if isinstance(t, ast.Name)]
            for name in names:
                if name.startswith("test_"):
                    yield node.name, name


if __name__ == "__main__":
    for cls, name in cases(sys.argv[1]):
        print(cls, name)
