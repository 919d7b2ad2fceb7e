/*
 * Holds, as one raw string, the Python code that turns script classes into record kinds and runs
 * configuration scripts. Once KindMeta is frozen, subclassing BaseRecord leads to
 * _define_from_class, which describes the annotations as tuples, hands them to the C++ side and
 * notes the class in LOAD_KINDS. run empties that list, executes the script between a Guard
 * snapshot and its restore, and keeps the namespace only if the script succeeded and the list is
 * not empty. FieldList edits the list it fetched and assigns it back whole, so a change to one
 * element goes through the check of the whole field.
 */
#pragma once
// Python half of the embedding: the base class of the generated kinds and the
// script runner. Executed once, when the interpreter starts, in a private
// module that already holds `_Record` and `_build` (see bindings.cpp).

namespace tavrel::python::detail {

// format_error drops the frames whose filename equals __file__. The runtime's own frames therefore
// vanish from a script's trace only when the source is compiled under the same name that its
// module's __file__ holds; with two different names, the frame of run would head the trace a
// script's author reads.
inline constexpr const char* RUNTIME_FILE = "<tavreldev runtime>";

inline constexpr const char* RUNTIME_SOURCE = R"PY(
import builtins
import collections.abc
import os
import sys
import traceback
import types
import typing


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

    # Classes a script defines belong to its load and stay its own to change.
    def __setattr__(cls, name, value):
        if KindMeta.frozen and "__kind__" in cls.__dict__:
            raise TypeError(f"tavreldev kinds cannot be changed ({cls.__name__}.{name})")
        super().__setattr__(name, value)

    def __delattr__(cls, name):
        if KindMeta.frozen and "__kind__" in cls.__dict__:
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
        super().__init_subclass__(**kwargs)
        if not KindMeta.frozen:
            if "__kind__" not in cls.__dict__:
                raise TypeError(f"class {cls.__name__}: tavreldev kinds cannot be subclassed")
            return
        _define_from_class(cls)


# What a script class may override, by the kind it derives from, and the
# methods it may not (refused at load, by the kind).
SCRIPT_METHODS = ("run", "describe", "reverse", "next", "provide_context_items", "get_item",
                  "get_chat_messages", "delete_context_with_ids", "add_context_item")

# Script kinds defined by the load in progress; a load that defines any
# keeps its namespace for as long as its configuration lives.
LOAD_KINDS = []


def _field_spec(annotation, namespace, where):
    if isinstance(annotation, str):
        annotation = eval(annotation, namespace)
    if annotation is typing.Any or annotation is object or annotation is None or annotation is type(None):
        return ("any",)
    origin = typing.get_origin(annotation)
    args = typing.get_args(annotation)
    if origin is typing.ClassVar:
        return None
    if origin is typing.Union or origin is types.UnionType:
        inner = [a for a in args if a is not type(None)]
        if len(inner) == 1 and len(args) == 2:
            return ("optional", _field_spec(inner[0], namespace, where))
        return ("any",)
    for python_type, tag in ((bool, "bool"), (str, "str"), (int, "int"), (float, "float")):
        if annotation is python_type:
            return (tag,)
    if annotation is list or origin in (list, collections.abc.Sequence, collections.abc.MutableSequence):
        return ("list", _field_spec(args[0], namespace, where) if args else ("any",))
    if annotation is dict or origin in (dict, collections.abc.Mapping, collections.abc.MutableMapping):
        return ("dict",)
    if origin is type:
        kind = args[0] if args else None
        if isinstance(kind, type) and issubclass(kind, BaseRecord):
            return ("kind", kind)
        return ("any",)
    if isinstance(annotation, type) and issubclass(annotation, BaseRecord):
        return ("record", annotation)
    raise TypeError(f"{where}: {annotation!r} cannot be the type of a record field "
                    "(use str, int, float, bool, dict, list, Optional, Any, a tavreldev kind or Type[kind])")


def _defined_by_script(cls, name):
    # The server's kinds offer their own run and next to scripts (for
    # super().run(sdk)); only a method of a script's class overrides them.
    for c in cls.__mro__:
        if name in c.__dict__:
            return "__kind__" not in c.__dict__ and callable(c.__dict__[name])
    return False


def _define_from_class(cls):
    record_bases = [b for b in cls.__bases__ if isinstance(b, KindMeta)]
    if len(record_bases) != 1:
        raise TypeError(f"class {cls.__name__}: a script kind derives from exactly one tavreldev kind")
    base = record_bases[0]
    module = sys.modules.get(cls.__module__)
    namespace = vars(module) if module is not None else {}
    own = dict(cls.__dict__)
    annotations = own.get("__annotations__", {})
    inherited = set(getattr(base, "__fields__", ()))
    fields, redeclared = [], []
    for name, annotation in annotations.items():
        if name.startswith("_"):
            continue
        spec = _field_spec(annotation, namespace, f"class {cls.__name__}, field {name}")
        if spec is None:
            continue
        if name in own:
            fields.append((name, spec, True, own[name]))
            # The record holds the value; the class attribute would hide it.
            delattr(cls, name)
        else:
            fields.append((name, spec, False, None))
    for name, value in own.items():
        if name in inherited and name not in annotations:
            if callable(value) or isinstance(value, (property, staticmethod, classmethod)):
                continue
            redeclared.append((name, value))
            delattr(cls, name)
    methods = [m for m in SCRIPT_METHODS if _defined_by_script(cls, m)]
    _define_script_kind(cls, base, fields, redeclared, methods)
    LOAD_KINDS.append(cls)


class TavrelCustomException(Exception):
    """Raised by a step to fail with a message and title of its own choosing;
    `with_step` runs right after the error is shown."""

    def __init__(self, message="", title="Error while running step:", with_step=None):
        super().__init__(message)
        self.message = message
        self.title = title
        self.with_step = with_step


class OpenAIError(Exception):
    """A language model's request failed."""


class APIError(OpenAIError):
    pass


class RateLimitError(OpenAIError):
    pass


class Timeout(OpenAIError):
    pass


class InvalidRequestError(OpenAIError):
    pass


class APIConnectionError(OpenAIError):
    pass


class PayloadError(Exception):
    """A streamed reply was cut off."""


EXPORTED = ["TavrelCustomException", "OpenAIError", "APIError", "RateLimitError", "Timeout",
            "InvalidRequestError", "APIConnectionError", "PayloadError"]
for _name in EXPORTED:
    globals()[_name].__module__ = "tavreldev"


def operation_await(self):
    # An SDK operation yields itself to the server's driver, which resumes
    # the coroutine with its result (or throws its error into it).
    return (yield self)


# Namespaces restored after every script: tavreldev's modules and builtins.
PROTECTED = [builtins.__dict__]


# Folders whose modules are installed packages, wherever they lie.
INSTALLED_FOLDERS = ("site-packages", "dist-packages")


def _folder_root(path):
    return os.path.realpath(path or os.curdir).rstrip(os.sep) + os.sep


def _is_installed_folder(path):
    return any(part in INSTALLED_FOLDERS for part in os.path.realpath(path).split(os.sep))


def _locations(module):
    # Where a module was read from: its file, or a namespace package's folders.
    spec = getattr(module, "__spec__", None)
    origin = getattr(spec, "origin", None)
    if isinstance(origin, str) and origin not in ("built-in", "frozen"):
        return [origin]
    file = getattr(module, "__file__", None)
    if isinstance(file, str):
        return [file]
    found = getattr(spec, "submodule_search_locations", None) or getattr(module, "__path__", None) or []
    try:
        return [location for location in found if isinstance(location, str)]
    except Exception:
        return []


def _from_user_folder(module, roots):
    for location in _locations(module):
        try:
            if _is_installed_folder(location):
                continue
            if _folder_root(location).startswith(roots):
                return True
        except (OSError, ValueError):
            continue
    return False


class Guard:
    """Undoes what a script leaves behind in the interpreter.

    Modules the script imported from the user's own folders (the script's
    folder, ~/.tavrel, and folders it added to sys.path other than
    site-packages and dist-packages ones) are forgotten, so an edited module
    is read afresh next time. Every other module stays loaded: the standard
    library and installed packages, many of which (compiled ones above all)
    cannot be initialised twice in one process.
    """

    def __init__(self, path):
        self.modules = dict(sys.modules)
        self.path_list = sys.path
        self.path = list(sys.path)
        self.meta_path = list(sys.meta_path)
        self.path_hooks = list(sys.path_hooks)
        self.namespaces = [(d, dict(d)) for d in PROTECTED]
        self.user_folders = [os.path.join(os.path.expanduser("~"), ".tavrel")]
        if path is not None:
            self.user_folders.append(os.path.dirname(os.path.abspath(path)))

    def _user_roots(self):
        folders = list(self.user_folders)
        try:
            before = set(self.path)
            folders += [p for p in sys.path if isinstance(p, str) and p not in before
                        and not _is_installed_folder(p)]
        except TypeError:
            pass  # the script left sys.path unusable; it is restored below
        return tuple(_folder_root(folder) for folder in folders)

    def restore(self, module_name):
        roots = self._user_roots()
        modules = sys.modules
        missing = object()
        for name, module in list(modules.items()):
            before = self.modules.get(name, missing)
            if before is module:
                continue
            if before is not missing:
                modules[name] = before
            elif (name == module_name or not isinstance(module, types.ModuleType)
                  or _from_user_folder(module, roots)):
                # Also what the script put there that is no module (None
                # blocks an import).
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
    """Runs a script as a fresh module; gives (True, value, namespace) or (False, text, trace).

    The namespace is returned (and kept) only when the script defined kinds:
    their methods need the script's globals for as long as they live."""
    guard = Guard(path)
    module = types.ModuleType(module_name)
    if path is not None:
        module.__file__ = path
    namespace = module.__dict__
    # Set before running: dataclasses and pickling look the module up by name.
    sys.modules[module_name] = module
    del LOAD_KINDS[:]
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
        guard.restore(module_name)
        keep = failure is None and bool(LOAD_KINDS)
        del LOAD_KINDS[:]
        if not keep:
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
    return True, value, namespace if keep else None
)PY";

}  // namespace tavrel::python::detail
