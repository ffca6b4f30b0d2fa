#!/usr/bin/env python3
# Another X client that holds a key combination (Ctrl+Shift+<key>) on the root window until it is
# ended, so the program's own registration of it is refused. Prints "held" once the grabs are in.
#   hold-hotkey.py <key name, e.g. F10>...
import ctypes
import signal
import sys

x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit("no display")
root = x.XDefaultRootWindow(dpy)
SHIFT, CONTROL, LOCK, MOD2 = 1, 4, 2, 16
for name in sys.argv[1:]:
    code = x.XKeysymToKeycode(dpy, x.XStringToKeysym(name.encode()))
    for extra in (0, LOCK, MOD2, LOCK | MOD2):
        x.XGrabKey(dpy, code, CONTROL | SHIFT | extra, root, 1, 1, 1)
x.XSync(dpy, 0)
print("held", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.pause()
