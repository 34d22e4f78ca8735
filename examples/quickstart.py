"""Quickstart: import the engine and show what it offers so far."""
import vantiro

print("vantiro loaded from", vantiro._vantiro.__file__)
print("public names:", len(vantiro.__all__))
