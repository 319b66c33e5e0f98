// The optional native libraries this build found, as 0/1 constants usable in expressions.
#pragma once

#ifndef VEXO_HAVE_POPPLER_CPP
#define VEXO_HAVE_POPPLER_CPP 0
#endif
#ifndef VEXO_HAVE_QPDF
#define VEXO_HAVE_QPDF 0
#endif
#ifndef VEXO_HAVE_LEPTONICA
#define VEXO_HAVE_LEPTONICA 0
#endif
#ifndef VEXO_HAVE_LIBZIP
#define VEXO_HAVE_LIBZIP 0
#endif
#ifndef VEXO_HAVE_EXPAT
#define VEXO_HAVE_EXPAT 0
#endif
#ifndef VEXO_HAVE_GMIME
#define VEXO_HAVE_GMIME 0
#endif
#ifndef VEXO_HAVE_YAML
#define VEXO_HAVE_YAML 0
#endif
#ifndef VEXO_HAVE_TOMLPLUSPLUS
#define VEXO_HAVE_TOMLPLUSPLUS 0
#endif
