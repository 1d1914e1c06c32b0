"""Replaces the thread modules of a bot's interpreter by inert stand-ins.

Locks never block, conditions and events never wait, and there is no Thread
class: code that starts threads fails with AttributeError. Runs in the
interpreter's __main__ namespace; the stand-ins keep working after their
helper names are deleted from it, so nothing they call is looked up there.
"""
import sys, types as _types


class _NoOpLock:
    __slots__ = ()

    def acquire(self, blocking=True, timeout=-1):
        return True

    def release(self):
        pass

    def locked(self):
        return False

    def __enter__(self):
        return self

    def __exit__(self, *a):
        pass

    def __repr__(self):
        return "<_NoOpLock>"


class _NoOpCondition:
    __slots__ = ("_lock",)

    # The lock class is bound here: its global name does not outlive this script.
    def __init__(self, lock=None, *, _new_lock=_NoOpLock):
        self._lock = lock if lock else _new_lock()

    def acquire(self, *a, **kw):
        return self._lock.acquire(*a, **kw)

    def release(self):
        return self._lock.release()

    def wait(self, timeout=None):
        return True

    def wait_for(self, predicate, timeout=None):
        return predicate()

    def notify(self, n=1):
        pass

    def notify_all(self):
        pass

    notifyAll = notify_all

    def __enter__(self):
        self._lock.acquire()
        return self

    def __exit__(self, *a):
        self._lock.release()


class _NoOpEvent:
    __slots__ = ("_flag",)

    def __init__(self):
        self._flag = False

    def is_set(self):
        return self._flag

    isSet = is_set

    def set(self):
        self._flag = True

    def clear(self):
        self._flag = False

    def wait(self, timeout=None):
        return self._flag


class _T:
    name = "MainThread"
    ident = 1
    daemon = False

    def is_alive(self):
        return True


def _shutdown():
    return None


def _current_thread(*, _thread_class=_T):
    return _thread_class()


_current_thread.__name__ = _current_thread.__qualname__ = "current_thread"

_real_thread = __import__("_thread")

_fake_thread = _types.ModuleType("_thread")
_fake_thread.LockType = _NoOpLock
_fake_thread.allocate_lock = _NoOpLock
# functools takes RLock from _thread when first imported (the allowed
# modules that use it are imported after this).
_fake_thread.RLock = _NoOpLock
_fake_thread.get_ident = _real_thread.get_ident
_fake_thread._count = _real_thread._count
sys.modules["_thread"] = _fake_thread

_fake_threading = _types.ModuleType("threading")
_fake_threading._shutdown = _shutdown
_fake_threading.Lock = _NoOpLock
_fake_threading.RLock = _NoOpLock
_fake_threading.Condition = _NoOpCondition
_fake_threading.Event = _NoOpEvent
_fake_threading.get_ident = _real_thread.get_ident
_fake_threading.current_thread = _current_thread
sys.modules["threading"] = _fake_threading

del _types, _NoOpLock, _NoOpCondition, _NoOpEvent, _real_thread, _fake_thread, _fake_threading
del _T, _shutdown, _current_thread
