"""python-xlib keeps its tables of extension opcodes, errors and events on the connection class,
so a second connection, to an X server whose extensions got other numbers (an Xvfb and an
Xtigervnc in one process), fails or decodes with the first one's. Importing this module gives
every connection tables of its own."""
from Xlib import display as _xdisplay
from Xlib.protocol import event as _event
from Xlib import error as _error

_base_init = _xdisplay._BaseDisplay.__init__


def _init_with_own_tables(self, *args, **keys):
    self.extension_major_opcodes = {}
    self.error_classes = _error.xerror_class.copy()
    self.event_classes = _event.event_class.copy()
    _base_init(self, *args, **keys)


if not getattr(_xdisplay._BaseDisplay, "_morvane_own_tables", False):
    _xdisplay._BaseDisplay.__init__ = _init_with_own_tables
    _xdisplay._BaseDisplay._morvane_own_tables = True
