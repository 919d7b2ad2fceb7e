; Ours, for C++ beside c.scm: calls through a scope or with template
; arguments, and the definitions the grammar's query leaves out.

(call_expression
  function: (qualified_identifier
    name: (identifier) @name)) @reference.call

(call_expression
  function: (template_function
    name: (identifier) @name)) @reference.call

(call_expression
  function: (qualified_identifier
    name: (template_function
      name: (identifier) @name))) @reference.call

(namespace_definition
  name: (namespace_identifier) @name) @definition.module

(alias_declaration
  name: (type_identifier) @name) @definition.type

(function_declarator
  declarator: (qualified_identifier
    scope: (namespace_identifier) @local.scope
    name: (qualified_identifier
      name: (identifier) @name))) @definition.method
