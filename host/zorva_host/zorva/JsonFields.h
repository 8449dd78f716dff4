/*
 * Turns values into JSON objects and reads them back with strict type checks. On the way out, a
 * builder fills one shared object and hands it over as a var. On the way in, a reader is made on a
 * parsed value and its getters are called one by one; each failure goes into one stored result,
 * where the first message wins. The values read mean something only if that result is still ok at
 * the end.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <limits>

namespace zorva
{
    /** Builds a JSON object whose properties keep the order they were set in. */
    class JsonObjectBuilder
    {
    public:
        template <typename Value>
        JsonObjectBuilder& set (const juce::Identifier& name, Value&& value)
        {
            object->setProperty (name, juce::var (std::forward<Value> (value)));
            return *this;
        }

        // The var shares the builder's object instead of copying it, so a set() made after get()
        // shows in the var already handed out.
        juce::var get() const     { return juce::var (object.get()); }

    private:
        juce::DynamicObject::Ptr object { new juce::DynamicObject() };
    };

    // An empty list gives an empty array, not a void var, so getStrings() reads it back without a
    // failure.
    inline juce::var toVar (const juce::StringArray& strings)
    {
        juce::Array<juce::var> values;

        for (const auto& s : strings)
            values.add (s);

        return values;
    }

    //==============================================================================
    /** Reads typed properties of a JSON object, remembering the first one that is
        missing or of the wrong type; the getters then return defaults, so that a
        caller reads every field and checks getResult() once.
    */
    class JsonFieldReader
    {
    public:
        // Keeps only a raw pointer into the value, so the var must hold its object for as long as
        // the reader is used. A value that is not an object gives null, and every getter then
        // returns its default.
        JsonFieldReader (const juce::var& value, juce::String objectName)
            : object (value.getDynamicObject()), what (std::move (objectName))
        {
            if (object == nullptr)
                fail (what + " is not an object");
        }

        juce::String getString (const juce::Identifier& name)
        {
            const auto& value = get (name);

            if (value.isString())
                return value.toString();

            // The comma operator records the failure first, then yields the default; the other
            // getters end the same way.
            return failField (name, "a string"), juce::String();
        }

        juce::int64 getInt64 (const juce::Identifier& name)
        {
            const auto& value = get (name);

            // A double is refused even when it is whole, such as 3.0, so that nothing is rounded
            // silently.
            if (value.isInt() || value.isInt64())
                return static_cast<juce::int64> (value);

            return failField (name, "an integer"), 0;
        }

        int getInt (const juce::Identifier& name)
        {
            const auto value = getInt64 (name);

            // 3000000000 passes getInt64() but exceeds 2147483647, so it fails here and gives 0.
            // When getInt64() itself failed, its 0 is in range and the first message stands.
            if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
                return static_cast<int> (value);

            return failField (name, "a 32-bit integer"), 0;
        }

        double getDouble (const juce::Identifier& name)
        {
            const auto& value = get (name);

            // Integers are accepted too, since a whole number such as 30 may be written without a
            // decimal point.
            if (value.isDouble() || value.isInt() || value.isInt64())
                return static_cast<double> (value);

            return failField (name, "a number"), 0.0;
        }

        bool getBool (const juce::Identifier& name)
        {
            const auto& value = get (name);

            if (value.isBool())
                return static_cast<bool> (value);

            return failField (name, "true or false"), false;
        }

        juce::Array<juce::var> getArray (const juce::Identifier& name)
        {
            const auto& value = get (name);

            if (const auto* array = value.getArray())
                return *array;

            return failField (name, "an array"), juce::Array<juce::var>();
        }

        juce::StringArray getStrings (const juce::Identifier& name)
        {
            juce::StringArray strings;

            for (const auto& value : getArray (name))
            {
                // One element of another type discards the strings gathered so far: the caller
                // gets the full list or an empty one.
                if (! value.isString())
                    return failField (name, "an array of strings"), juce::StringArray();

                strings.add (value.toString());
            }

            return strings;
        }

        /** Takes in the outcome of reading a nested object. */
        void check (const juce::Result& nested)
        {
            // The nested message is taken over unchanged, without this object's name in front.
            if (nested.failed())
                fail (nested.getErrorMessage());
        }

        void fail (const juce::String& message)
        {
            if (result.wasOk())
                result = juce::Result::fail (message);
        }

        const juce::Result& getResult() const noexcept     { return result; }

    private:
        const juce::var& get (const juce::Identifier& name) const
        {
            // Static, because get() returns a reference that must stay valid after the call.
            static const juce::var missing;
            return object != nullptr ? object->getProperty (name) : missing;
        }

        void failField (const juce::Identifier& name, const char* expected)
        {
            // With no object, the constructor has already recorded the failure. Otherwise, for an
            // object named "scan" and a field "file", the message reads: scan: "file" is not a
            // string.
            if (object != nullptr)
                fail (what + ": \"" + name.toString() + "\" is not " + expected);
        }

        juce::DynamicObject* object;
        juce::String what;
        juce::Result result = juce::Result::ok();
    };
}
