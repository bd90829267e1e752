"""Exception notes as the tests expect them: Python 3.10 has no add_note, so a
failed conversion is raised there without its "while processing" note."""

import sys

HAS_NOTES = sys.version_info >= (3, 11)


def conversion_notes(parameter):
    """The notes of a failed conversion of `parameter`."""
    return [f"while processing '{parameter}'"] if HAS_NOTES else []


def notes_of(exception):
    return getattr(exception, "__notes__", [])
