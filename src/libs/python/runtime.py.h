#pragma once
// Python half of the embedding: the base class of the generated kinds and the
// script runner. Executed once, when the interpreter starts, in a private
// module that already holds `_Record` and `_build` (see bindings.cpp).

namespace tavrel::python::detail {

inline constexpr const char* RUNTIME_FILE = "<tavreldev runtime>";

inline constexpr const char* RUNTIME_SOURCE = R"PY(
import builtins
import collections.abc
import os
import sys
import sysconfig
import traceback
import types


class ValidationError(ValueError):
    """A record could not be built or changed; the text names every failing field."""


ValidationError.__module__ = "tavreldev"


class FieldList(collections.abc.MutableSequence):
    """A list field of a record as a script reads it: changes such as
    `config.custom_commands.append(...)` go to the record, checked as an
    assignment of the whole list is."""

    __slots__ = ("_record", "_field")

    def __init__(self, record, field):
        self._record = record
        self._field = field

    def _items(self):
        return _field_value(self._record, self._field)

    def _store(self, items):
        setattr(self._record, self._field, items)

    def __len__(self):
        return len(self._items())

    def __iter__(self):
        return iter(self._items())

    def __getitem__(self, index):
        return self._items()[index]

    def __setitem__(self, index, value):
        items = self._items()
        items[index] = value
        self._store(items)

    def __delitem__(self, index):
        items = self._items()
        del items[index]
        self._store(items)

    def insert(self, index, value):
        items = self._items()
        items.insert(index, value)
        self._store(items)

    def extend(self, values):
        # One check for all of them: a bad value leaves the field as it was.
        self._store(self._items() + list(values))

    def __iadd__(self, values):
        self.extend(values)
        return self

    def sort(self, *args, **kwargs):
        items = self._items()
        items.sort(*args, **kwargs)
        self._store(items)

    def copy(self):
        return self._items()

    def __add__(self, other):
        return self._items() + list(other)

    def __radd__(self, other):
        return list(other) + self._items()

    def __eq__(self, other):
        if isinstance(other, FieldList):
            other = other._items()
        return self._items() == other if isinstance(other, list) else NotImplemented

    __hash__ = None

    def __repr__(self):
        return repr(self._items())


FieldList.__module__ = "tavreldev"


class KindMeta(type(_Record)):
    # Once tavreldev is built its classes are read-only, so a script cannot
    # change them for the scripts of later sessions.
    frozen = False

    def __setattr__(cls, name, value):
        if KindMeta.frozen:
            raise TypeError(f"tavreldev kinds cannot be changed ({cls.__name__}.{name})")
        super().__setattr__(name, value)

    def __delattr__(cls, name):
        if KindMeta.frozen:
            raise TypeError(f"tavreldev kinds cannot be changed ({cls.__name__}.{name})")
        super().__delattr__(name)


class BaseRecord(_Record, metaclass=KindMeta):
    """A record of the Tavrel server, built from keyword arguments."""

    def __init__(self, *args, **kwargs):
        if args:
            raise TypeError(f"{type(self).__name__}() takes keyword arguments only")
        _Record.__init__(self)
        _build(self, kwargs)

    def __init_subclass__(cls, **kwargs):
        # A Python subclass would build the C++ kind and silently drop its
        # own methods: refuse it.
        if KindMeta.frozen or "__kind__" not in cls.__dict__:
            raise TypeError(f"class {cls.__name__}: tavreldev kinds cannot be subclassed")
        super().__init_subclass__(**kwargs)


# Namespaces restored after every script: tavreldev's modules and builtins.
PROTECTED = [builtins.__dict__]


def _stdlib_roots():
    paths = sysconfig.get_paths()
    roots = {os.path.realpath(paths[key]) for key in ("stdlib", "platstdlib") if key in paths}
    return tuple(root + os.sep for root in roots)


STDLIB_ROOTS = _stdlib_roots()


def _is_stdlib(module):
    spec = getattr(module, "__spec__", None)
    origin = getattr(spec, "origin", None)
    if origin in ("built-in", "frozen"):
        return True
    if not isinstance(origin, str):
        return False
    return os.path.realpath(origin).startswith(STDLIB_ROOTS)


class Guard:
    """Undoes what a script leaves behind in the interpreter.

    Modules the script imported from outside the standard library are
    forgotten (an edited module of the user's is read afresh next time);
    standard modules stay loaded, they are the same for every script.
    """

    def __init__(self):
        self.modules = dict(sys.modules)
        self.path_list = sys.path
        self.path = list(sys.path)
        self.meta_path = list(sys.meta_path)
        self.path_hooks = list(sys.path_hooks)
        self.namespaces = [(d, dict(d)) for d in PROTECTED]

    def restore(self):
        modules = sys.modules
        missing = object()
        for name, module in list(modules.items()):
            before = self.modules.get(name, missing)
            if before is module:
                continue
            if before is not missing:
                modules[name] = before
            elif not _is_stdlib(module):
                del modules[name]
        for name, module in self.modules.items():
            if name not in modules:
                modules[name] = module
        sys.path = self.path_list
        sys.path[:] = self.path
        sys.meta_path[:] = self.meta_path
        sys.path_hooks[:] = self.path_hooks
        for namespace, saved in self.namespaces:
            namespace.clear()
            namespace.update(saved)


def format_error(error):
    """The error's text, and the error with its trace minus our own frames."""
    shown = traceback.TracebackException(type(error), error, error.__traceback__, compact=True)
    pending, seen = [shown], set()
    while pending:
        current = pending.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        current.stack[:] = [frame for frame in current.stack if frame.filename != __file__]
        pending.extend(e for e in (current.__cause__, current.__context__) if e is not None)
    text = str(error) or type(error).__name__
    return text, "".join(shown.format()).rstrip("\n")


def run(path, source, module_name, variable, expected):
    """Runs a script as a fresh module; gives (True, value, None) or (False, text, trace)."""
    guard = Guard()
    module = types.ModuleType(module_name)
    if path is not None:
        module.__file__ = path
    namespace = module.__dict__
    # Set before running: dataclasses and pickling look the module up by name.
    sys.modules[module_name] = module
    failure = None
    try:
        if source is None:
            with open(path, "rb") as f:
                source = f.read()
        code = compile(source, path if path is not None else "<string>", "exec", dont_inherit=True)
        exec(code, namespace)
        if variable not in namespace:
            where = os.path.basename(path) if path is not None else "the script"
            raise NameError(f"{where} defines no variable named '{variable}'")
        value = namespace[variable]
        if expected is not None and not isinstance(value, expected):
            raise TypeError(f"'{variable}' must be a {expected.__name__}, not {type(value).__name__}")
    except BaseException as error:
        failure = error
    finally:
        # Restored before the error is formatted: the script may have broken
        # what formatting uses.
        guard.restore()
        # Breaks the cycles between the script's functions and its globals.
        namespace.clear()
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
    if failure is not None:
        text, trace = format_error(failure)
        return False, text, trace
    return True, value, None
)PY";

}  // namespace tavrel::python::detail
