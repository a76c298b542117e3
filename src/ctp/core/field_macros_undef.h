// Ends one expansion of fields.def / internal.def: the next one defines its own FIELD ...
// END_FIELD. No include guard: it is meant to be included after every expansion.
#undef FIELD
#undef STR
#undef CHR
#undef INT
#undef DBL
#undef END_FIELD
