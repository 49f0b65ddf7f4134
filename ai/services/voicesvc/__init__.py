"""Shared parts of the local speech services: the HTTP front, audio helpers and engines."""
