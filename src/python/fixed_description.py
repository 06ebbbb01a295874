"""Docstrings of fix_parameters and FixedPdf, a PDF with shape parameters held at constants.

These names are module attributes outside ``__all__`` and outside the
exported API description; tools/gen_api_description.py turns the texts into
docstring macros, and tools/generate_stubs.py renders the stub entries.
"""

FIX_PARAMETERS_SIGNATURE = '(pdf, /, **values)'

FIX_PARAMETERS_DOC = (
    'A PDF with some of its shape parameters held at constants.\n'
    '\n'
    'The returned `FixedPdf` calls ``pdf`` with the dict it is given and the\n'
    'held values merged in (all in the byte order of their names, as a fit\n'
    'that floated them would pass them), so it computes exactly what ``pdf``\n'
    'computes with the constants written in. Give it to `splot`, the\n'
    'sWeighted functions, `factorisation_test`, `pdf_integrals` or\n'
    '`category_pdfs` in place of ``pdf``, and leave the held parameters out of\n'
    'their ``shape_parameters``.\n'
    '\n'
    'Parameters\n'
    '----------\n'
    'pdf : callable\n'
    '    The PDF, ``pdf(data, shape_parameters)``.\n'
    '**values : float\n'
    '    The values to hold, by shape parameter name (``n=1.05``; a name that\n'
    '    is no identifier as ``**{"n 2": 1.05}``). Each must be finite.\n'
    '\n'
    'Returns\n'
    '-------\n'
    'FixedPdf\n'
    '    The held PDF. When ``pdf`` declares its shape parameters\n'
    '    (``pdf.shape_parameters``), it declares them without the held names.\n'
    '\n'
    'Raises\n'
    '------\n'
    'TypeError\n'
    '    If ``pdf`` is not callable, no value is given, or a value is no float.\n'
    'ValueError\n'
    '    If a value is not finite, or ``pdf`` declares its shape parameters\n'
    '    and a held name is not among them.\n'
    '\n'
    'Examples\n'
    '--------\n'
    '>>> held = tessfold.fix_parameters(crystal_ball, n=1.05)  # doctest: +SKIP\n'
    '>>> tessfold.splot(data, [held, background], shape_parameters=others)  # doctest: +SKIP'
)

FIXED_PDF_DOC = (
    'A PDF with shape parameters held at constants: made by `fix_parameters`.\n'
    '\n'
    'Attributes\n'
    '----------\n'
    'pdf : callable\n'
    '    The PDF it calls.\n'
    'values : dict of str to float\n'
    '    The held values (a new dict on every read).\n'
    'shape_parameters : tuple\n'
    '    The PDF\'s declaration without the held names; absent when the PDF\n'
    '    declares nothing.'
)
